#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mirevo::base {

// Parses a duration written as an optionally signed sequence of decimal numbers, each with
// an optional fraction and a unit suffix ("300ms", "-1.5h", "2h45m"); units are ns, us (or
// µs/μs), ms, s, m, h, and "0" alone means zero. Errors read like Go's time package:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`; values beyond the int64 range are invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest faithful text of a duration, like Go's Duration.String(): "1m30s",
// "168h0m0s", "1.5s", "1.5µs", "0s"; durations under a second use ns, µs or ms.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace mirevo::base
