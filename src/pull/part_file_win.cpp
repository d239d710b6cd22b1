#include <windows.h>

#include "base/win_util_win.h"
#include "pull/platform.h"

namespace mirevo::pull {
base::Result<base::UniqueFd> createExclusive(const std::string& path) {
  HANDLE h = ::CreateFileW(base::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::Fail(base::WinError("open " + path, ::GetLastError()));
  return base::UniqueFd(h);
}

base::Status syncFile(const base::UniqueFd& fd, const std::string& path) {
  if (!::FlushFileBuffers(fd.Get()))
    return base::Fail(base::WinError("sync " + path, ::GetLastError()));
  return {};
}

base::Status renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (!::MoveFileExW(base::Widen(from).c_str(), base::Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return base::Fail(base::WinError("rename " + from + " " + to, ::GetLastError()));
  }
  return {};
}

}  // namespace mirevo::pull
