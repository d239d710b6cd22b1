#pragma once

// System calls behind the lock, one implementation per platform (lock_posix.cpp, lock_win.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mirevo::lock {

// This process's ID.
std::int64_t currentPid();

// Creates `path` only if it does not exist, with permission bits `perm` where the platform
// has them, and writes `content`. Returns false (and touches nothing) when the file exists.
// When writing or closing fails the new file is deleted and the error returned.
base::Result<bool> createExclusive(const std::string& path, unsigned perm, std::string_view content);

// The whole content of `path`, or nullopt when it does not exist. Other errors are returned.
base::Result<std::optional<std::string>> readIfExists(const std::string& path);

}  // namespace mirevo::lock
