#include <windows.h>

#include "base/win_util_win.h"
#include "logfile/platform.h"

namespace mirevo::logfile {

// The log directory lies in the user's own profile, whose access list already keeps others
// out; FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end.
base::Result<base::UniqueFd> openAppend(const std::string& path) {
  base::UniqueFd fd(::CreateFileW(base::Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!fd.Valid()) return base::Fail(base::WinError("open " + path, ::GetLastError()));
  return fd;
}

}  // namespace mirevo::logfile
