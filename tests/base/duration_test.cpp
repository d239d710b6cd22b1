/*
 * Checks the conversion between duration text and nanosecond counts in both directions, using
 * tables of input and expected result. Accepted text is compared by count, and rejected text by
 * the exact wording of its error. The formatting table is used twice: each value is turned into
 * text, then the expected text is parsed and must give the same count, so the two functions are
 * held to one syntax.
 */
#include "base/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The negative limit is one nanosecond further from zero than the positive one, so
// 9223372036854775808ns is valid only behind a minus sign. Parsing or formatting the magnitude in
// a signed 64-bit integer would overflow here.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct ParseCase {
  std::string in;
  nanoseconds want;
};

TEST(ParseDuration, AcceptsGoSyntax) {
  // Units may come in any order and are summed: 10.5s4m is 10500 ms plus 240000 ms. A point needs
  // digits on just one side, so both 5.s and .5s pass. The nineteen-digit third of an hour lies
  // about 0.0000001 ns below twenty minutes; exact arithmetic cut to whole nanoseconds would give
  // 1199999999999, yet 1200000000000 is required. Longer fractions hold more digits than 64 bits
  // can, and must still parse.
  const ParseCase cases[] = {
      {"0", nanoseconds{0}},
      {"-0", nanoseconds{0}},
      {"+0", nanoseconds{0}},
      {"0s", nanoseconds{0}},
      {"5s", seconds{5}},
      {"+5s", seconds{5}},
      {"-5s", seconds{-5}},
      {"1478s", seconds{1478}},
      {"5.0s", seconds{5}},
      {"5.6s", milliseconds{5600}},
      {"5.s", seconds{5}},
      {".5s", milliseconds{500}},
      {"1.004s", milliseconds{1004}},
      {"100.00100s", milliseconds{100001}},
      {"10ns", nanoseconds{10}},
      {"11us", microseconds{11}},
      {"12\u00b5s", microseconds{12}},
      {"12\u03bcs", microseconds{12}},
      {"13ms", milliseconds{13}},
      {"15m", minutes{15}},
      {"168h", hours{168}},
      {"3h30m", minutes{210}},
      {"10.5s4m", milliseconds{4 * 60000 + 10500}},
      {"-2m3.4s", -milliseconds{123400}},
      {"1h2m3s4ms5us6ns",
       hours{1} + minutes{2} + seconds{3} + milliseconds{4} + microseconds{5} + nanoseconds{6}},
      {"39h9m14.425s", hours{39} + minutes{9} + milliseconds{14425}},
      {"0.3333333333333333333h", minutes{20}},
      {"0.100000000000000000000h", minutes{6}},
      {"0.830103483285477580700h", minutes{49} + seconds{48} + nanoseconds{372539827}},
      {"9007199254740993ns", nanoseconds{(std::int64_t{1} << 53) + 1}},
      {"9223372036854775807ns", nanoseconds{kMax}},
      {"9223372036854775.807us", nanoseconds{kMax}},
      {"9223372036s854ms775us807ns", nanoseconds{kMax}},
      {"-9223372036854775808ns", nanoseconds{kMin}},
      {"-2562047h47m16.854775808s", nanoseconds{kMin}},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // The error is read only when the assertion fails, which is the one case where the result
    // holds an error.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

struct ErrorCase {
  std::string in;
  std::string want;
};

TEST(ParseDuration, RejectsWithGoErrorTexts) {
  // A bare zero needs no unit, but 3 does. The unit runs on to the next digit or point, so a
  // trailing space becomes part of it. The expected texts are raw strings: their backslashes are
  // literal, because bytes outside ASCII must appear escaped in the message. 3000000h is 1.08e19
  // ns, which would fit an unsigned 64-bit integer but not the signed result.
  const ErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1m3", R"(time: missing unit in duration "1m3")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1\u00b5d", R"(time: unknown unit "\xc2\xb5d" in duration "1\xc2\xb5d")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xffworld", R"(time: invalid duration "hello \xffworld")"},
      {"a\"b", R"(time: invalid duration "a\"b")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << got->count();
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
  }
}

struct FormatCase {
  nanoseconds in;
  std::string want;
};

TEST(FormatDuration, MatchesGoDurationString) {
  // From one second up, the smaller units are kept even when zero, as in 168h0m0s; below that a
  // single unit carries the fraction, so 1500 ns is 1.5 microseconds.
  const FormatCase cases[] = {
      {nanoseconds{0}, "0s"},
      {nanoseconds{1}, "1ns"},
      {nanoseconds{-1}, "-1ns"},
      {nanoseconds{1100}, "1.1\u00b5s"},
      {nanoseconds{1500}, "1.5\u00b5s"},
      {microseconds{2200}, "2.2ms"},
      {milliseconds{1}, "1ms"},
      {milliseconds{1500}, "1.5s"},
      {milliseconds{3300}, "3.3s"},
      {seconds{90}, "1m30s"},
      {seconds{125}, "2m5s"},
      {minutes{4} + milliseconds{5001}, "4m5.001s"},
      {hours{5} + minutes{6} + milliseconds{7001}, "5h6m7.001s"},
      {minutes{8} + nanoseconds{1}, "8m0.000000001s"},
      {minutes{15}, "15m0s"},
      {hours{168}, "168h0m0s"},
      {-seconds{30}, "-30s"},
      {nanoseconds{kMax}, "2562047h47m16.854775807s"},
      {nanoseconds{kMin}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
    // Every formatted duration parses back to itself.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.in.count()) << c.want;
  }
}

}  // namespace
}  // namespace mirevo::base
