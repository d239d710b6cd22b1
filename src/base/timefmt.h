#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mirevo::base {

// A point in time with nanosecond resolution.
using TimeNs = std::chrono::sys_time<std::chrono::nanoseconds>;

// The local time of `unix_seconds` as RFC 3339 with whole seconds and the zone's numeric
// offset, "Z" when the offset is zero: "2024-05-01T14:03:09+02:00" (Go's time.RFC3339).
std::string FormatRFC3339Local(std::int64_t unix_seconds);
// The same for a clock reading, truncated to the second below.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)". Errors read like Go's time.Parse:
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`,
// `parsing time "2024-13-01T00:00:00Z": month out of range`.
// A time outside what TimeNs holds (about the years 1678 to 2261) fails with `parsing time
// "x": time out of range`.
Result<TimeNs> ParseRFC3339(std::string_view text);
// The same text as a time to the whole second below, for any year it can write (0000 to 9999,
// moved by the offset); the fraction is dropped. Errors as above, never out of range.
Result<std::chrono::sys_seconds> ParseRFC3339Seconds(std::string_view text);

}  // namespace mirevo::base
