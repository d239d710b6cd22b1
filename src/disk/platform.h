#pragma once

// The volume query behind Measure, one implementation per platform (disk_posix.cpp,
// disk_win.cpp).

#include <string>

#include "base/error.h"
#include "disk/disk.h"

namespace mirevo::disk {

// The platform's volume query (statvfs, or GetDiskFreeSpaceEx on Windows).
base::Result<Volume> QueryVolume(const std::string& path);

}  // namespace mirevo::disk
