#pragma once

#include <cstdint>
#include <string>

namespace mirevo::base {

// A byte count for people in units of 1024: "1023 B", "1.5 KiB", "1024.0 KiB", "1.0 MiB".
// The unit is chosen on the integer quotient and the figure rounded afterwards; values below
// 1024, negative ones included, are written in bytes.
std::string HumanBytes(std::int64_t n);

}  // namespace mirevo::base
