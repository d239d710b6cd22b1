#pragma once

// The file-system steps of finding a file to serve, one implementation per platform
// (resolve_posix.cpp, resolve_win.cpp).

#include <cstdint>
#include <functional>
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
  std::int64_t mtime_ns = 0;    // the same time as finely as the system keeps it
};

// What tells whether an open file has been written to: its size and modification time.
struct fileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const fileStamp&) const = default;
};
// The stamp of the open file `fd` now (compare it with openInside's size and mtime_ns).
// Errors read like the system's.
base::Result<fileStamp> stampOf(const base::UniqueFd& fd);

// `rel` ('/'-separated) below `root`, cleaned lexically.
std::string joinClean(std::string_view root, std::string_view rel);
// The cleaned path when it cannot be resolved.
std::string cleanPath(std::string_view path);
// The path with every symbolic link resolved; fails when an element does not exist.
base::Result<std::string> resolveLinks(std::string_view path);
// True when `child` lies in `parent` or is `parent` (both resolved).
bool isSubpath(std::string_view parent, std::string_view child);
// Opens `path` (resolved, lying in the resolved `root`) for reading, so that what is opened is
// provably inside the root: on POSIX by walking from "/" through the root one element at a time
// without following a link, on Windows by checking the final paths of the open root and file
// handles. The file's kind is read before it is opened for reading, so a pipe or a device is
// never opened (`regular` false and nothing open); the open file must then be the one that was
// checked. `before_open` (tests) runs between the two. Errors read like the system's.
// On POSIX the checked file is reopened through its descriptor's entry in `fd_dir`; where that
// cannot be done the file is refused with ErrNoSafeReopen, never looked up by name again.
base::Result<openedFile> openInside(std::string_view root, std::string_view path,
                                    const std::function<void()>& before_open = {},
                                    std::string_view fd_dir = "/proc/self/fd");
// openInside's refusal of a file it could only have reopened by name (no /proc, no O_PATH).
const base::Error& ErrNoSafeReopen();

#ifdef _WIN32
// What to do with a Windows file of these attributes and reparse tag: serve it as opened,
// skip it (a folder, a device, a link or junction, a file whose content is elsewhere), or
// serve it through an ordinary reopen (other reparse points: deduplicated files, cloud files
// kept on this device).
enum class winKind { regular, skip, reopen };
winKind classifyWin(std::uint32_t attributes, std::uint32_t reparse_tag);
#endif

}  // namespace mirevo::blobserve
