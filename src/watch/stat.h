#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The path `rel` ("/"-separated, not empty) below the root directory `root`, examined without
// following a link anywhere below the root, so that a folder replaced by a link never shows
// the files of another place under its old name. nullopt when there is nothing there for the
// index: the path does not exist, a folder on the way is not a real directory (a link, a
// file; on Windows also a name that differs from the one on disk in letter case only), or it
// lies on a kernel file system. Fails when the path cannot be examined for another reason,
// which says nothing about whether it is still there.
base::Result<std::optional<pathStat>> statBelow(const std::string& root, std::string_view rel);

// Calls `file` with the "/"-separated relative path of every regular file under the
// directory `rel` of `root` (reached as statBelow does), depth first in byte order of names.
// A subdirectory is entered only when it is a real directory, not on a kernel file system,
// and `enter` (given its relative path and name) agrees. Directories that cannot be read are
// passed over.
void walkFilesBelow(const std::string& root, const std::string& rel,
                    const std::function<bool(const std::string& rel, std::string_view name)>& enter,
                    const std::function<void(std::string rel)>& file);

// True when every element of `rel` ("/"-separated) is spelled exactly as the last elements of
// `on_disk` (a path as the system reports it, either separator). On systems whose names
// match without regard to letter case, a path that only differs in case from the name on
// disk names the file under another name: after a case-only rename, the old name is gone.
bool sameNameOnDisk(std::string_view rel, std::string_view on_disk);

}  // namespace mirevo::watch
