#include "base/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, MatchesGoPercentQ) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"init", R"("init")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"with space", R"("with space")"},
      // Printable UTF-8 is kept, combining marks and symbols included.
      {"caf\u00e9 \u65e5\u672c \u263a \U0001F600 e\u0301",
       "\"caf\u00e9 \u65e5\u672c \u263a \U0001F600 e\u0301\""},
      {"\uFFFD", "\"\uFFFD\""},  // an encoded replacement character is a real, printable rune
      // Invalid UTF-8: each offending byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated two-byte sequence
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated three-byte sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\x80z", R"("\x80z")"},                        // stray continuation byte
      // Valid but not printable: spaces other than U+0020, format and private-use runes.
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028", R"("\u2028")"},
      {"\u3000", R"("\u3000")"},
      {"\uFEFF", R"("\ufeff")"},
      {"\uE000", R"("\ue000")"},
      {"\u0085", R"("\u0085")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

TEST(QuoteIfUnprintable, QuotesOnlyWhatCouldForgeOrSteerOutput) {
  const QuoteCase cases[] = {
      {"/photos/f\u00e9rias 2024/praia \u263a.jpg", "/photos/f\u00e9rias 2024/praia \u263a.jpg"},
      {"say \"hi\" \\ there", "say \"hi\" \\ there"},  // printable: kept as it is
      {"", ""},
      {"/r/evil\nwarn: fake.jpg", R"("/r/evil\nwarn: fake.jpg")"},
      {"/r/\x1b[2Jclear", R"("/r/\x1b[2Jclear")"},
      {"/r/csi\u009b", R"("/r/csi\u009b")"},
      {"/r/bad\xff", R"("/r/bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIfUnprintable(c.in), c.want) << c.want;
}

TEST(OneLine, EscapesOnlyWhatCouldEndTheLineOrSteerTheTerminal) {
  const QuoteCase cases[] = {
      {"serve: listening on \u00e9t\u00e9 \"x\"\tok",
       "serve: listening on \u00e9t\u00e9 \"x\"\tok"},
      {"", ""},
      {"bad\xff\xc2", "bad\xff\xc2"},  // invalid UTF-8 is not a control: kept
      {"err: x\nserve: listening on forged", R"(err: x\nserve: listening on forged)"},
      {"a\r\nb", R"(a\r\nb)"},
      {std::string("nul\0bel\a\x1b[2J\x7f", 13), R"(nul\x00bel\x07\x1b[2J\x7f)"},
      {"csi\u009b1m", R"(csi\u009b1m)"},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.in), c.want) << c.want;
}

TEST(IsPrint, FollowsUnicodeCategories) {
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'~'));
  EXPECT_TRUE(IsPrint(U'\u00e9'));
  EXPECT_TRUE(IsPrint(U'\U0001F600'));
  EXPECT_TRUE(IsPrint(U'\U0001F6DC'));  // added in Unicode 15.0
  EXPECT_FALSE(IsPrint(U'\t'));
  EXPECT_FALSE(IsPrint(U'\x7f'));
  EXPECT_FALSE(IsPrint(U'\u00a0'));
  EXPECT_FALSE(IsPrint(U'\u0378'));  // unassigned
  EXPECT_FALSE(IsPrint(char32_t{0x110000}));
}

}  // namespace
}  // namespace mirevo::base
