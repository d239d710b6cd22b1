#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace mirevo::config {

// File operations behind the configuration files, one implementation per platform
// (file_io_posix.cpp, file_io_win.cpp).

// Reads the whole file; errors read "open <path>: <strerror>" / "read <path>: ..." and keep errno.
base::Result<std::string> readFile(const std::string& path);

// Writes `data` over `path` in place (created or truncated) and leaves it with permission bits
// `mode`, whatever they were before.
base::Status writeFileMode(const std::string& path, std::string_view data, mode_t mode);

// rename(2): replaces `to` atomically; errors read "rename <from> <to>: <strerror>".
base::Status renameFile(const std::string& from, const std::string& to);

// Removes a file; a missing file is not an error.
base::Status removeFile(const std::string& path);

// Sets the permission bits of `path`.
base::Status chmodFile(const std::string& path, mode_t mode);

}  // namespace mirevo::config
