#pragma once

// The volume query behind Measure, one implementation per platform (disk_posix.cpp,
// disk_win.cpp), and the seam through which tests replace it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "disk/disk.h"

namespace mirevo::disk {

// Capacity and space available to the calling user of the volume holding an existing path.
struct Volume {
  std::int64_t capacity = 0;
  std::int64_t free = 0;
};
using VolumeQuery = std::function<base::Result<Volume>(const std::string& path)>;

// The platform's volume query (statvfs, or GetDiskFreeSpaceEx on Windows).
base::Result<Volume> QueryVolume(const std::string& path);

// Measure with a replacement for the volume query (tests).
base::Result<Usage> Measure(std::string_view path, const VolumeQuery& query);

}  // namespace mirevo::disk
