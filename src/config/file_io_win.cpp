#include "config/file_io.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/win_util_win.h"

namespace mirevo::config {

base::Result<std::string> readFile(const std::string& path) {
  HANDLE h = CreateFileW(base::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::WinError("open " + path, GetLastError()));
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return base::Fail(base::WinError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // Closing the handle drops the byte-range lock.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

base::Result<FileLock> lockFile(const std::string& path, std::chrono::milliseconds patience,
                                const base::Clock& clock) {
  HANDLE h = ::CreateFileW(base::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::WinError("open " + path, ::GetLastError()));
  FileLock lock(reinterpret_cast<std::intptr_t>(h));
  // The lock belongs to the handle, so it also excludes other threads of this process (each
  // opens its own). Polled rather than blocking, so that a holder that hangs cannot hang us.
  const auto give_up = clock.Monotonic() + patience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED at{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return lock;
    const DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) return base::Fail(base::WinError("lock " + path, err));
    if (clock.Monotonic() >= give_up) {
      return base::Fail(base::Errorf("{} is held by another process", path));
    }
    (void)clock.After(pause).Recv(base::Context::Background());
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

}  // namespace mirevo::config
