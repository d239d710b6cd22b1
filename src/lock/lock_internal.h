#pragma once

// The lock's seams for tests: the outside world it consults, and the lock file's format.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "lock/lock.h"

namespace mirevo::lock {

// What the lock needs from the outside world; tests replace the clock and the process table.
struct Hooks {
  // Ages a break file left by another process; Acquire requires it.
  const base::Clock* clock = nullptr;
  std::function<bool(std::int64_t)> alive;
  std::int64_t pid = 0;  // written into the lock file as the owner
  // When the process with that ID started; nullopt (or no function) when unknown.
  std::function<std::optional<std::chrono::system_clock::time_point>(std::int64_t)> started;
};

// `clock`, the real process table and this process's ID.
Hooks RealHooks(const base::Clock& clock);

// Acquire and Holder with the outside world given.
base::Result<Lock> Acquire(std::string_view data_dir, std::string_view command, const Hooks& hooks);
base::Result<HolderInfo> Holder(std::string_view data_dir, const Hooks& hooks);

// Content of a lock file: exactly two white-space separated fields, a decimal PID above 0
// and the command. Errors: "invalid lock content", "invalid lock pid".
struct Content {
  std::int64_t pid = 0;
  std::string command;
};
base::Result<Content> parse(std::string_view content);

}  // namespace mirevo::lock
