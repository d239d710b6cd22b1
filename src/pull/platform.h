#pragma once

// File-system calls of a download, one implementation per platform (part_file_posix.cpp,
// part_file_win.cpp). Internal to the area.

#include <string>

#include "base/error.h"
#include "base/file.h"

namespace mirevo::pull {

// Creates `path` for writing; fails with the system's "exists" error when anything is there.
base::Result<base::UniqueFd> createExclusive(const std::string& path);
// Flushes the file's data to stable storage.
base::Status syncFile(const base::UniqueFd& fd, const std::string& path);
// Moves `from` to `to`, failing with the system's "exists" error instead of replacing
// anything at `to`, even a file created a moment ago.
base::Status renameNoReplace(const std::string& from, const std::string& to);

}  // namespace mirevo::pull
