/*
 * Checks hex encoding to lower case, decoding of either case, and the exact texts for malformed
 * input.
 */
#include "base/hex.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesBack) {
  // The length is given because the first byte is zero and would otherwise end the string at once.
  const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ(HexEncode(bytes), "00017f80abff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(*HexDecode("00017F80abFF"), bytes);
  EXPECT_EQ(*HexDecode(""), "");
}

TEST(Hex, DecodeErrors) {
  // A printable byte is also shown in quotes, while 0x01 gets its number alone; byte 0xE9 is
  // reported as code point U+00E9.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00z", "encoding/hex: invalid byte: U+007A 'z'"},  // bad digit before bad length
      {std::string("0\x01", 2), "encoding/hex: invalid byte: U+0001"},
      {"0\xe9", "encoding/hex: invalid byte: U+00E9 '\u00e9'"},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> got = HexDecode(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Text(), want);
  }
}

}  // namespace
}  // namespace mirevo::base
