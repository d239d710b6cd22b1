/*
 * Checks the conversion between Unix times and RFC 3339 text in both directions. Formatting
 * depends on the local zone, which each test sets for a limited scope; parsing takes the offset
 * from the text and yields nanoseconds since 1970. A round trip ties the two together, and the
 * error table fixes the exact wording for malformed and out-of-range input.
 */
#include "base/timefmt.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_tz.h"

namespace mirevo::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

using mirevo::testing::ScopedTZ;

// tz uses the POSIX form, in which the sign is reversed: "<-03>3" means three hours west of UTC
// and prints as -03:00.
struct FormatCase {
  const char* tz;
  std::int64_t unix;
  std::string want;
};

// The same instant shows different clock times: 14:03:09 in UTC is 16:03:09 with the +02:00 summer
// offset and 19:33:09 at +05:30. Going west may also change the date, as the 1969 row shows.
TEST(FormatRFC3339Local, UsesTheLocalZoneAndItsOffset) {
  const FormatCase cases[] = {
      {"UTC0", 0, "1970-01-01T00:00:00Z"},
      {"UTC0", 1714572189, "2024-05-01T14:03:09Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1714572189, "2024-05-01T16:03:09+02:00"},  // summer
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1704067200, "2024-01-01T01:00:00+01:00"},  // winter
      {"<-03>3", 1714572189, "2024-05-01T11:03:09-03:00"},
      {"<+0530>-5:30", 1714572189, "2024-05-01T19:33:09+05:30"},
      {"<-0930>9:30", 0, "1969-12-31T14:30:00-09:30"},
      {"GMT0BST,M3.5.0/1,M10.5.0", 1704067200, "2024-01-01T00:00:00Z"},  // zero offset is Z
      {"UTC0", -1, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    // Lives for one row, so the next row starts from the restored zone.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatRFC3339Local(c.unix), c.want) << c.tz << " " << c.unix;
  }
}

TEST(FormatRFC3339Local, TruncatesClockReadingsToTheSecondBelow) {
  ScopedTZ tz("UTC0");
  const std::chrono::system_clock::time_point t{seconds{1714572189} +
                                                std::chrono::milliseconds{999}};
  EXPECT_EQ(FormatRFC3339Local(t), "2024-05-01T14:03:09Z");
  // One millisecond before 1970 must round down to second -1. Dropping the fraction toward zero
  // would give second 0 and print 1970.
  const std::chrono::system_clock::time_point before_epoch{-std::chrono::milliseconds{1}};
  EXPECT_EQ(FormatRFC3339Local(before_epoch), "1969-12-31T23:59:59Z");
}

// The digit separator in the expected values divides whole seconds from the nine digits of
// nanoseconds.
struct ParseCase {
  std::string in;
  std::int64_t unix_nanos;
};

// The offset is subtracted to reach UTC: 16:03:09+02:00 is 14:03:09Z. A fraction counts by its
// place, so ",25" is 250000000 nanoseconds, and a comma serves as well as a dot. The outermost
// rows are close to the limits of a signed 64-bit nanosecond count.
TEST(ParseRFC3339, AcceptsFractionsAndOffsets) {
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T14:03:09Z", 1714572189'000000000},
      {"2024-05-01T16:03:09+02:00", 1714572189'000000000},
      {"2024-05-01T11:03:09-03:00", 1714572189'000000000},
      {"2024-05-01T14:03:09.5Z", 1714572189'500000000},
      {"2024-05-01T14:03:09,25Z", 1714572189'250000000},
      {"2024-05-01T14:03:09.123456789Z", 1714572189'123456789},
      {"2024-05-01T14:03:09.1234567891234Z", 1714572189'123456789},  // past 9 digits dropped
      {"2024-02-29T00:00:00Z", 1709164800'000000000},                // leap day
      {"1969-12-31T23:59:59Z", -1'000000000},
      {"2024-05-01T4:03:09Z", 1714536189'000000000},             // the hour may have one digit
      {"1677-09-21T00:12:44Z", -9223372036'000000000},           // the first and last whole seconds
      {"2262-04-11T23:47:15.999999999Z", 9223372035'999999999},  // that nanoseconds can count
  };
  for (const auto& c : cases) {
    Result<TimeNs> got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->time_since_epoch().count(), c.unix_nanos) << c.in;
  }
}

// The printed offset makes the text independent of the zone, so the same instant returns from all
// three.
TEST(ParseRFC3339, RoundTripsLocalFormatting) {
  for (const char* zone : {"UTC0", "<+0530>-5:30", "<-03>3"}) {
    ScopedTZ tz(zone);
    const std::int64_t unix = 1714572189;
    Result<TimeNs> back = ParseRFC3339(FormatRFC3339Local(unix));
    ASSERT_TRUE(back.has_value()) << zone;
    EXPECT_EQ(back->time_since_epoch(), seconds{unix}) << zone;
  }
}

struct ErrorCase {
  std::string in;
  std::string want;
};

// A syntax error quotes the input left at the point of failure and the layout piece expected
// there: after "2024-" in "2024-5-01T00:00:00Z" the rest begins with "5-01", which does not fit
// "01". A value that is well formed but too large names its field instead. The day limit depends
// on month and year, so February 29 fails in 2023. The last row is second 9223372037, just past
// the largest count of 9223372036854775807 nanoseconds.
TEST(ParseRFC3339, ErrorsReadLikeGo) {
  // The middle part that the syntax errors share; it quotes the whole layout.
  const std::string as = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
  const ErrorCase cases[] = {
      {"", "parsing time \"\"" + as + "\"\" as \"2006\""},
      {"yesterday", "parsing time \"yesterday\"" + as + "\"yesterday\" as \"2006\""},
      {"2024/05/01", "parsing time \"2024/05/01\"" + as + "\"/05/01\" as \"-\""},
      {"2024-5-01T00:00:00Z",
       "parsing time \"2024-5-01T00:00:00Z\"" + as + "\"5-01T00:00:00Z\" as \"01\""},
      {"2024-05-01 14:03:09Z",
       "parsing time \"2024-05-01 14:03:09Z\"" + as + "\" 14:03:09Z\" as \"T\""},
      {"2024-05-01T14:03:09", "parsing time \"2024-05-01T14:03:09\"" + as + "\"\" as \"Z07:00\""},
      {"2024-05-01T14:03:09+0200",
       "parsing time \"2024-05-01T14:03:09+0200\"" + as + "\"+0200\" as \"Z07:00\""},
      {"2024-05-01T14:03:09.Z",
       "parsing time \"2024-05-01T14:03:09.Z\"" + as + "\".Z\" as \"Z07:00\""},
      {"2024-05-01T14:03:09Zjunk",
       "parsing time \"2024-05-01T14:03:09Zjunk\": extra text: \"junk\""},
      {"2024-13-01T00:00:00Z", "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2024-04-31T00:00:00Z", "parsing time \"2024-04-31T00:00:00Z\": day out of range"},
      {"2024-05-00T00:00:00Z", "parsing time \"2024-05-00T00:00:00Z\": day out of range"},
      {"2024-05-01T24:00:00Z", "parsing time \"2024-05-01T24:00:00Z\": hour out of range"},
      {"2024-05-01T23:60:00Z", "parsing time \"2024-05-01T23:60:00Z\": minute out of range"},
      {"2024-05-01T23:00:60Z", "parsing time \"2024-05-01T23:00:60Z\": second out of range"},
      {"2024-05-01T23:00:00+25:00",
       "parsing time \"2024-05-01T23:00:00+25:00\": time zone offset hour out of range"},
      {"2024-05-01T23:00:00+01:60",
       "parsing time \"2024-05-01T23:00:00+01:60\": time zone offset minute out of range"},
      // Outside what nanoseconds since 1970 can count.
      {"0001-01-01T00:00:00Z", "parsing time \"0001-01-01T00:00:00Z\": time out of range"},
      {"2262-04-11T23:47:17Z", "parsing time \"2262-04-11T23:47:17Z\": time out of range"},
  };
  for (const auto& c : cases) {
    Result<TimeNs> got = ParseRFC3339(c.in);
    // Fatal, because the next line reads an error that exists only on failure.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace mirevo::base
