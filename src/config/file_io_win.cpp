#include "config/file_io.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/win_util_win.h"

namespace mirevo::config {

base::Result<FileLock> lockFile(const std::string& path, std::chrono::milliseconds patience,
                                const base::Clock& clock) {
  base::UniqueFd file(::CreateFileW(base::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return base::Fail(base::WinError("open " + path, ::GetLastError()));
  const HANDLE h = file.Get();
  FileLock lock(std::move(file));
  // The lock belongs to the handle, so it also excludes other threads of this process (each
  // opens its own). Polled rather than blocking, so that a holder that hangs cannot hang us.
  const auto give_up = clock.Monotonic() + patience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED at{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      return lock;
    const DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING)
      return base::Fail(base::WinError("lock " + path, err));
    if (clock.Monotonic() >= give_up) {
      return base::Fail(base::Errorf("{} is held by another process", path));
    }
    (void)clock.After(pause).Recv(base::Context::Background());
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

base::Result<std::string> readRegularFile(const std::string& path) {
  // A path here names a file or a directory; pipes live in a namespace of their own.
  return base::ReadFile(path);
}

}  // namespace mirevo::config
