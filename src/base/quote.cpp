/*
 * Escapes the parts of a text that could disturb a line of output or a terminal. Quote() and
 * QuoteIfUnprintable() go through the text by code point: decodeRune() reads one strictly,
 * IsPrint() looks it up in the table of ranges, and failing either test leads to escaping.
 * OneLine() works on bytes instead and alters only control characters, so it leaves invalid UTF-8
 * alone.
 */
#include "base/quote.h"

#include <algorithm>
#include <cstdint>

#include "base/printable_ranges.h"

namespace mirevo::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// One decoded code point and the number of bytes it took; width 1 with ok == false marks a
// byte that does not start a well-formed UTF-8 sequence (overlong forms, surrogates and
// values past U+10FFFF included).
struct Decoded {
  char32_t rune;
  std::size_t width;
  bool ok;
};

// The input must not be empty. For E2 82 AC, rune starts as 2 and becomes 0x82 and then 0x20AC as
// each byte adds six bits, with width 3.
Decoded decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t rune;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    // Stray continuation bytes land here, as do C0 and C1, which could only start overlong forms,
    // and F5 upwards, which would lie past the last code point.
    return {0xFFFD, 1, false};
  }
  if (s.size() <= need) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    // Width 1 makes the caller go on at the very next byte, so a good character after a broken
    // sequence is not swallowed.
    if (b < min || b > max) return {0xFFFD, 1, false};
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, need + 1, true};
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

bool IsPrint(char32_t c) {
  using detail::CodePointRange;
  const CodePointRange* begin = detail::kPrintableRanges;
  const CodePointRange* end = begin + detail::kPrintableRangeCount;
  // First range whose upper end is not below c.
  const CodePointRange* it =
      std::lower_bound(begin, end, c, [](const CodePointRange& r, char32_t v) { return r.hi < v; });
  // The ranges are sorted and disjoint, so this is the only one that can hold c; past the last
  // range there is none.
  return it != end && it->lo <= c;
}

std::string OneLine(std::string_view text) {
  const auto isC1Lead = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(text[i + 1]) <= 0x9F;
  };
  const auto isControl = [](unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7F; };
  std::size_t i = 0;
  while (i < text.size() && !isControl(static_cast<unsigned char>(text[i])) && !isC1Lead(i)) ++i;
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (isControl(b)) {
      out += "\\x";
      appendHex(out, b, 2);
    } else if (isC1Lead(i)) {
      out += "\\u00";
      appendHex(out, static_cast<unsigned char>(text[++i]), 2);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::string QuoteIfUnprintable(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    const Decoded d = decodeRune(rest);
    // A text with quotes or backslashes but nothing unprintable comes back bare, and so does an
    // empty one.
    if (!d.ok || !IsPrint(d.rune)) return Quote(text);
    rest.remove_prefix(d.width);
  }
  return std::string(text);
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Decoded d = decodeRune(text);
    // The flag decides, not the rune: a U+FFFD that really stands in the text decodes with ok set
    // and is not a bad byte.
    if (!d.ok) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(text.substr(0, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    text.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

}  // namespace mirevo::base
