#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace mirevo::config {

// File operations behind the configuration files, one implementation per platform
// (file_io_posix.cpp, file_io_win.cpp). Writes go through base::WriteFileAtomic.

// Reads the whole file; errors read "open <path>: <strerror>" / "read <path>: ..." and keep errno.
base::Result<std::string> readFile(const std::string& path);

// An exclusive lock on a lock file, held until destruction. It excludes other processes and
// other threads of this one alike. Move-only.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend base::Result<FileLock> lockFile(const std::string& path, std::chrono::milliseconds patience,
                                         const base::Clock& clock);
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release();

  std::intptr_t handle_ = -1;  // descriptor or HANDLE of the open lock file; -1 when none
};

// Opens `path` (created empty with bits 0600 when absent; its directory must exist) and locks
// it, trying again with short pauses while someone else holds it, for at most `patience` on
// `clock`: the wait always ends. Errors: "open <path>: ...", and "<path> is held by another
// process" when the patience runs out.
base::Result<FileLock> lockFile(const std::string& path, std::chrono::milliseconds patience,
                                const base::Clock& clock);

}  // namespace mirevo::config
