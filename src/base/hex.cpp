/*
 * Converts bytes to hexadecimal digits and back. HexDecode takes digits in pairs through hexValue
 * and stops at the first bad one, which invalidByte describes.
 */
#include "base/hex.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace mirevo::base {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as a code point, shown as itself too when printable: "U+0067 'g'", "U+0000".
Error invalidByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (!IsPrint(b)) return Errorf("encoding/hex: invalid byte: U+{:04X}", b);
  std::string utf8;
  if (b < 0x80) {
    utf8 += c;
  } else {
    // Encodes 0x80 to 0xFF as two bytes of UTF-8: 0xE9 becomes C3 A9.
    utf8 += static_cast<char>(0xC0 | (b >> 6));
    utf8 += static_cast<char>(0x80 | (b & 0x3F));
  }
  return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", b, utf8);
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // A plain char may be negative, and its shifted value would then index outside kDigits.
    const auto b = static_cast<unsigned char>(ch);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  std::size_t i = 0;
  // Stops before a lone last digit, which is left for the check below. "6a" gives (6 << 4) | 10 =
  // 0x6A.
  for (; i + 1 < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    if (hi < 0) return Fail(invalidByte(hex[i]));
    const int lo = hexValue(hex[i + 1]);
    if (lo < 0) return Fail(invalidByte(hex[i + 1]));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (i < hex.size()) {
    // An invalid final digit is reported before the odd length.
    if (hexValue(hex[i]) < 0) return Fail(invalidByte(hex[i]));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace mirevo::base
