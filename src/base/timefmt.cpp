#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

#include "base/quote.h"

namespace mirevo::base {
namespace {

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a number of exactly `width` digits off the front of `s`, or 1 to `width` digits
// when `fixed` is false.
bool takeNumber(std::string_view& s, std::size_t width, bool fixed, int& out) {
  std::size_t n = 0;
  while (n < width && n < s.size() && isDigit(s[n])) ++n;
  if (n == 0 || (fixed && n != width)) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) out = out * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return true;
}

// The local broken-down time of `t` and its offset from UTC in seconds; false when the C
// library cannot represent `t`.
bool localTime(std::time_t t, std::tm& tm, long& gmtoff) {
#ifdef _WIN32
  if (::localtime_s(&tm, &t) != 0) return false;  // Windows has no localtime_r
#else
  if (::localtime_r(&t, &tm) == nullptr) return false;
#endif
  // The offset is how far the wall clock reads ahead of UTC. Worked out from the fields, since
  // Windows has no tm_gmtoff and its _mkgmtime refuses times before 1970.
  using namespace std::chrono;
  const sys_days date{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                      day{static_cast<unsigned>(tm.tm_mday)}};
  const sys_seconds wall = date + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  gmtoff = static_cast<long>(wall.time_since_epoch().count() - static_cast<std::int64_t>(t));
  return true;
}

}  // namespace

std::string FormatRFC3339Local(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  long gmtoff = 0;
  if (!localTime(t, tm, gmtoff)) {
    // Beyond what the C library can represent: show it in UTC.
    using namespace std::chrono;
    const sys_seconds s{seconds{unix_seconds}};
    const sys_days day_start = floor<days>(s);
    const year_month_day date{day_start};
    const hh_mm_ss<seconds> clock{s - day_start};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset_minutes = gmtoff / 60;  // seconds of the offset are not shown
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    const long abs_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    out += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', abs_minutes / 60,
                       abs_minutes % 60);
  }
  return out;
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  return FormatRFC3339Local(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

namespace {

// A parsed time: the whole seconds and the nanoseconds past them.
struct parsedTime {
  std::chrono::sys_seconds at;
  std::int64_t nanos = 0;
};

Result<parsedTime> parseRFC3339(std::string_view text) {
  using namespace std::chrono;
  std::string_view rest = text;
  // "cannot parse <what is left> as <the layout element that did not match>"
  const auto cannot = [&](std::string_view elem) {
    return Fail(fmt::format("parsing time {} as {}: cannot parse {} as {}", Quote(text),
                            Quote(kLayout), Quote(rest), Quote(elem)));
  };
  const auto out_of_range = [&](std::string_view what) {
    return Fail(fmt::format("parsing time {}: {} out of range", Quote(text), what));
  };
  const auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };

  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!takeNumber(rest, 4, true, y)) return cannot("2006");
  if (!literal('-')) return cannot("-");
  if (!takeNumber(rest, 2, true, mo)) return cannot("01");
  if (mo < 1 || mo > 12) return out_of_range("month");
  if (!literal('-')) return cannot("-");
  if (!takeNumber(rest, 2, true, d)) return cannot("02");
  if (!literal('T')) return cannot("T");
  if (!takeNumber(rest, 2, false, h)) return cannot("15");
  if (h >= 24) return out_of_range("hour");
  if (!literal(':')) return cannot(":");
  if (!takeNumber(rest, 2, true, mi)) return cannot("04");
  if (mi >= 60) return out_of_range("minute");
  if (!literal(':')) return cannot(":");
  if (!takeNumber(rest, 2, true, s)) return cannot("05");
  if (s >= 60) return out_of_range("second");

  // A fraction of a second may follow even though the layout does not show one; digits
  // past the ninth are ignored.
  std::int64_t nanos = 0;
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && isDigit(rest[1])) {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && isDigit(rest[0])) {
      if (digits < 9) {
        nanos = nanos * 10 + (rest[0] - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }

  int offset_seconds = 0;
  if (!rest.empty() && rest[0] == 'Z') {
    rest.remove_prefix(1);
  } else {
    std::string_view zone = rest;
    int oh = 0, om = 0;
    const bool ok = zone.size() >= 6 && (zone[0] == '+' || zone[0] == '-') &&
                    (zone.remove_prefix(1), takeNumber(zone, 2, true, oh)) && !zone.empty() &&
                    zone[0] == ':' && (zone.remove_prefix(1), takeNumber(zone, 2, true, om));
    if (!ok) return cannot("Z07:00");
    if (oh > 24) return out_of_range("time zone offset hour");
    if (om >= 60) return out_of_range("time zone offset minute");
    offset_seconds = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
    rest = zone;
  }
  if (!rest.empty()) {
    return Fail(fmt::format("parsing time {}: extra text: {}", Quote(text), Quote(rest)));
  }

  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok()) return out_of_range("day");
  const sys_seconds local_wall = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
  return parsedTime{local_wall - seconds{offset_seconds}, nanos};
}

}  // namespace

Result<TimeNs> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  auto t = parseRFC3339(text);
  if (!t) return Fail(t.error());
  // Seconds beyond these cannot be counted in nanoseconds without overflow.
  constexpr sys_seconds kFirst = ceil<seconds>(TimeNs::min());
  constexpr sys_seconds kLast = floor<seconds>(TimeNs::max()) - seconds{1};
  if (t->at < kFirst || t->at > kLast) {
    return Fail(fmt::format("parsing time {}: time out of range", Quote(text)));
  }
  return TimeNs{t->at} + nanoseconds{t->nanos};
}

Result<std::chrono::sys_seconds> ParseRFC3339Seconds(std::string_view text) {
  auto t = parseRFC3339(text);
  if (!t) return Fail(t.error());
  return t->at;
}

}  // namespace mirevo::base
