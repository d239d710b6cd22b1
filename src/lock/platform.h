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

// Creates `path` holding `content` only if it does not exist, with permission bits `perm`
// where the platform has them; the file never appears under its name before its content is
// complete. Returns false (and touches nothing) when the file exists. On a write or close
// error nothing is left behind and the error is returned.
base::Result<bool> createExclusive(const std::string& path, unsigned perm, std::string_view content);

// The whole content of `path`, or nullopt when it does not exist. Other errors are returned.
base::Result<std::optional<std::string>> readIfExists(const std::string& path);

}  // namespace mirevo::lock
