#pragma once

// System calls behind the lock, one implementation per platform (lock_posix.cpp, lock_win.cpp),
// and the portable rule that reads the Windows process query.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mirevo::lock {

// This process's ID.
std::int64_t currentPid();

// Creates `path` holding `content` only if it does not exist, with permission bits `perm`
// where the platform has them; the file never appears under its name before its content is
// complete. Returns false (and touches nothing) when the file exists. On a write or close
// error nothing is left behind and the error is returned.
base::Result<bool> createExclusive(const std::string& path, unsigned perm,
                                   std::string_view content);

// A file's content with its modification time, both read through one open handle.
struct FileSnapshot {
  std::string content;
  std::chrono::system_clock::time_point mtime;
};

// A lock file holds a PID and a one-word command; anything much longer is garbage.
inline constexpr std::size_t kMaxLockFileBytes = 512;

// The content of `path`, or nullopt when it does not exist. Other errors are returned. At most
// kMaxLockFileBytes + 1 bytes are read, so a longer file reads as garbled. On POSIX systems the
// file is opened without following a link and without waiting: a link, FIFO, device or
// directory in its place is an error ("lock file <path> is not a regular file; remove it"),
// never a hang.
base::Result<std::optional<FileSnapshot>> readIfExists(const std::string& path);

// What the Windows process query found, so that the liveness decision is portable code.
struct ProcessQuery {
  enum class Open { ok, access_denied, invalid_parameter, other_error };
  Open open = Open::ok;
  bool exit_code_read = false;
  std::uint32_t exit_code = 0;
};
// The Windows liveness rule: a process we may not open is alive, one that does not exist is
// not; an opened process is alive while its exit code is STILL_ACTIVE (259).
bool AliveFromQuery(const ProcessQuery& q);

// When the process `pid` started, by the wall clock; nullopt when there is no such process or
// the system does not say. Linux reads it from /proc/<pid>/stat.
std::optional<std::chrono::system_clock::time_point> processStartTime(std::int64_t pid);

}  // namespace mirevo::lock
