#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace mirevo::watch {

// What identifies a directory on its volume: device and inode on POSIX systems, volume
// serial number and file index on Windows.
struct fileID {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;

  bool operator==(const fileID&) const = default;
};

// What the engine needs to know about a path.
struct pathStat {
  bool regular = false;       // a regular file
  bool dir = false;           // a directory
  std::int64_t size = 0;      // bytes
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
  fileID id;
};

// The path itself, symbolic links not followed. Fails with the system's error.
base::Result<pathStat> lstatPath(const std::string& path);
// The path with symbolic links followed (a root's identity). Fails with the system's error.
base::Result<pathStat> statPath(const std::string& path);

}  // namespace mirevo::watch
