#pragma once

// The file-system steps of finding a file to serve, one implementation per platform
// (resolve_posix.cpp, resolve_win.cpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace mirevo::blobserve {

// A file opened for serving, described by its open descriptor (not by its path).
struct openedFile {
  base::UniqueFd fd;
  bool regular = false;
  std::int64_t size = 0;
  std::int64_t mtime_unix = 0;  // whole seconds, rounded down
};

// `rel` ('/'-separated) below `root`, cleaned lexically.
std::string joinClean(std::string_view root, std::string_view rel);
// The cleaned path when it cannot be resolved.
std::string cleanPath(std::string_view path);
// The path with every symbolic link resolved; fails when an element does not exist.
base::Result<std::string> resolveLinks(std::string_view path);
// True when `child` lies in `parent` or is `parent` (both resolved).
bool isSubpath(std::string_view parent, std::string_view child);
// Opens `path` for reading without following a final link and without waiting on a pipe or a
// device, then describes it by its descriptor, so nothing swapped in after the checks is
// followed or blocked on. Errors read like the system's.
base::Result<openedFile> openNoFollow(const std::string& path);

}  // namespace mirevo::blobserve
