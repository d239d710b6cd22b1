#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"

namespace mirevo::config {

// File operations behind the configuration files, one implementation per platform
// (file_io_posix.cpp, file_io_win.cpp). Reads and writes go through the base file toolkit.

// An exclusive lock on a lock file, held until destruction. It excludes other processes and
// other threads of this one alike. Move-only.
class FileLock {
 private:
  friend base::Result<FileLock> lockFile(const std::string& path,
                                         std::chrono::milliseconds patience,
                                         const base::Clock& clock);
  explicit FileLock(base::UniqueFd file) : file_(std::move(file)) {}

  base::UniqueFd file_;  // the open lock file: closing it drops the lock
};

// Opens `path` (created empty with bits 0600 when absent; its directory must exist) and locks
// it, trying again with short pauses while someone else holds it, for at most `patience` on
// `clock`: the wait always ends. Errors: "open <path>: ...", and "<path> is held by another
// process" when the patience runs out.
base::Result<FileLock> lockFile(const std::string& path, std::chrono::milliseconds patience,
                                const base::Clock& clock);

// The whole content of `path`, a link followed, as base::ReadFile reads it, but opened without
// waiting: a FIFO or device in the file's place is the error "read <path>: not a regular file"
// rather than a wait for a writer that never comes or a read that never ends; a directory is
// "read <path>: Is a directory". Other errors as base::ReadFile's, "does not exist" included.
base::Result<std::string> readRegularFile(const std::string& path);

}  // namespace mirevo::config
