/*
 * Formats Unix seconds as local time in RFC 3339 form with the zone's offset, or as the bare
 * number when the conversion fails.
 */
#include <ctime>

#include <fmt/format.h>

#include "report/print_status.h"

namespace mirevo::report {

std::string localTimeText(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) return fmt::format("{}", unix_seconds);
  long bias = 0;
  _get_timezone(&bias);
  // The bias counts seconds west of UTC, hence the flipped sign.
  long offset = -bias + (tm.tm_isdst > 0 ? 3600 : 0);
#else
  if (localtime_r(&t, &tm) == nullptr) return fmt::format("{}", unix_seconds);
  long offset = tm.tm_gmtoff;
#endif
  std::string zone = "Z";
  if (offset != 0) {
    const char sign = offset < 0 ? '-' : '+';
    // The sign is already kept, so -12600 becomes 12600 and gives "-03:30".
    if (offset < 0) offset = -offset;
    zone = fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

}  // namespace mirevo::report
