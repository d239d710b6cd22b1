// Local time stamps with the Windows C library: localtime_s, and the zone offset worked out
// without tm_gmtoff. The zone comes from TZ in the C runtime's own syntax (no daylight rules).
// windows-check sources: src/base/timefmt.cpp src/base/quote.cpp src/base/printable_ranges.cpp src/base/error.cpp

#include "base/timefmt.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include "check.h"

namespace {

void setZone(const char* tz) {
  REQUIRE(::_putenv_s("TZ", tz) == 0);
  ::_tzset();
}

}  // namespace

WIN_TEST(FormatRFC3339LocalShowsTheZoneOffset) {
  struct Case {
    const char* tz;
    long long unix;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0", 1714572189, "2024-05-01T14:03:09Z"},
      {"BRT3", 1714572189, "2024-05-01T11:03:09-03:00"},
      {"IST-5:30", 1714572189, "2024-05-01T19:33:09+05:30"},
      {"HST10", 0, "1969-12-31T14:00:00-10:00"},
  };
  for (const Case& c : cases) {
    setZone(c.tz);
    CHECK_EQ(mirevo::base::FormatRFC3339Local(c.unix), c.want);
  }
}
