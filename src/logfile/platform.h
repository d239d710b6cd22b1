#pragma once

// Per-platform file calls of the log area (logfile_posix.cpp, logfile_win.cpp).

#include <string>

#include "base/error.h"
#include "base/file.h"

namespace mirevo::logfile {

// Opens `path` for appending, creating it with owner-only access (0600) when absent. Errors
// read "open <path>: <reason>".
base::Result<base::UniqueFd> openAppend(const std::string& path);

}  // namespace mirevo::logfile
