#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace mirevo::lock {

// Name of the lock file inside the data directory.
inline constexpr std::string_view kLockFileName = "runner.lock";

// The lock is held by a live process. Found in an error chain with err.As<LockedError>().
struct LockedError {
  std::int64_t PID = 0;
  std::string Command;
  std::string Path;
};

// The clock, process table and process ID the lock works with (lock/lock_internal.h).
struct Hooks;

// A held lock on one data directory, made only by Acquire. Move-only; releases the lock when
// destroyed if Release() was not called.
class Lock {
 public:
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  const std::string& path() const { return path_; }
  std::int64_t pid() const { return pid_; }

  // Deletes the lock file when it still names this lock's PID; a file that is gone, garbled
  // or owned by someone else is left alone and counts as success. Read and delete errors
  // are returned. Calling it again after success does nothing.
  base::Status Release();

 private:
  // Only Acquire makes a held lock: it records it as held by this process first.
  friend base::Result<Lock> Acquire(std::string_view, std::string_view, const Hooks&);
  Lock(std::string path, std::int64_t pid, std::string key)
      : path_(std::move(path)), pid_(pid), key_(std::move(key)) {}

  std::string path_;  // empty once released or moved from
  std::int64_t pid_ = 0;
  std::string key_;  // how the process-wide record of held locks knows this one
};

// Takes the lock of `data_dir` for `command` (one word, e.g. "scan"). A lock whose owner is
// dead or whose content is garbage is broken and replaced. The owner named in the file counts
// as dead when it is this process's own ID but this process does not hold the lock (the ID was
// reused after a restart), or when that process started after the file was written. Errors: a
// LockedError when a live process holds it; "another process is recovering lock file %s" while
// someone else breaks a stale lock; I/O errors unchanged.
base::Result<Lock> Acquire(std::string_view data_dir, std::string_view command,
                           const base::Clock& clock);

// Who holds the lock of `data_dir`, for reports. No file or unparsable content gives
// pid 0, empty command, not alive; alive follows the owner rule of Acquire. Read errors other than
// "does not exist" are returned.
struct HolderInfo {
  std::int64_t pid = 0;
  std::string command;
  bool alive = false;
};
base::Result<HolderInfo> Holder(std::string_view data_dir);

// True when `pid` names a running process; IDs of 0 or less never do. Thread-safe.
bool Alive(std::int64_t pid);

}  // namespace mirevo::lock
