#pragma once

#include <string>

#include "base/error.h"

namespace mirevo::config {

// 16 bytes of the secure random source as 32 lower-case hex digits; fails when the source does.
base::Result<std::string> NewDeviceID();

// A random (version 4) UUID in canonical 36-character lower-case form; fails when the source does.
base::Result<std::string> NewUUID();

}  // namespace mirevo::config
