#include <windows.h>

#include <string>

#include "base/win_util_win.h"
#include "disk/platform.h"

namespace mirevo::disk {

base::Result<Volume> QueryVolume(const std::string& path) {
  // The free-space query accepts only directories, while the entry measured may be a file:
  // ask for the mount point of the volume that holds it instead.
  wchar_t volume[MAX_PATH + 1];
  if (!::GetVolumePathNameW(base::Widen(path).c_str(), volume, MAX_PATH + 1)) {
    return base::Fail(base::WinError("GetVolumePathName", ::GetLastError()));
  }
  ULARGE_INTEGER free_to_caller{}, total{}, total_free{};
  // The first figure honours per-user quotas, unlike the volume's total free bytes.
  if (!::GetDiskFreeSpaceExW(volume, &free_to_caller, &total, &total_free)) {
    return base::Fail(base::WinError("GetDiskFreeSpaceEx", ::GetLastError()));
  }
  return Volume{static_cast<std::int64_t>(total.QuadPart),
                static_cast<std::int64_t>(free_to_caller.QuadPart)};
}

}  // namespace mirevo::disk
