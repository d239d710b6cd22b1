#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace mirevo::base {

// `n` bytes from the operating system's cryptographically secure generator (OpenSSL
// RAND_bytes). Fails only when the generator cannot be seeded. Thread-safe.
Result<std::string> RandomBytes(std::size_t n);

// A random (version 4) UUID in canonical lower-case form, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
Result<std::string> NewUUIDv4();

}  // namespace mirevo::base
