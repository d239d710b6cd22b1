#pragma once

// LoadDefaults with the executable and the system given, so every system's rule is tested.

#include <string_view>

#include "config/defaults.h"

namespace mirevo::config {

// The defaults read from "defaults.json" beside `executable`, then (macOS app bundles only)
// from Contents/Resources/defaults.json. The first readable, well-formed candidate wins;
// missing, unreadable or malformed ones are skipped silently; none gives empty defaults.
Defaults loadDefaultsFrom(std::string_view executable, std::string_view os);

}  // namespace mirevo::config
