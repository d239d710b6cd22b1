#include "base/duration.h"

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

namespace mirevo::base {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

// Go's time package quotes the input of a failed parse byte-wise: ASCII kept (with `\"`
// and `\\`), control characters and every non-ASCII byte as \xNN.
std::string quoteDurationText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::optional<std::uint64_t> unitNanos(std::string_view u) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},                                            // Greek small mu
      {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  for (const auto& [name, nanos] : kUnits) {
    if (name == u) return nanos;
  }
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the fraction v / 10^prec (".125", trailing zeros dropped, no point when zero) in
// front of buf[w]; returns the new start and v / 10^prec.
std::pair<std::size_t, std::uint64_t> formatFraction(std::array<char, 32>& buf, std::size_t w,
                                                     std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

std::size_t formatInt(std::array<char, 32>& buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + quoteDurationText(orig)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds{0};
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || isDigit(text[0]))) return invalid();

    // Integer part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      if (whole > kMaxMagnitude / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kMaxMagnitude) return invalid();
    }
    const bool had_whole = i > 0;
    text.remove_prefix(i);

    // Fraction: digits past what 63 bits can hold are dropped, as they cannot change the
    // result by a whole nanosecond.
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < text.size() && isDigit(text[j]); ++j) {
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(text[j] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      had_frac = j > 0;
      text.remove_prefix(j);
    }
    if (!had_whole && !had_frac) return invalid();

    // Unit: everything up to the next number.
    std::size_t u = 0;
    while (u < text.size() && !(text[u] == '.' || isDigit(text[u]))) ++u;
    if (u == 0) return Fail("time: missing unit in duration " + quoteDurationText(orig));
    const std::string_view unit_text = text.substr(0, u);
    text.remove_prefix(u);
    const std::optional<std::uint64_t> unit = unitNanos(unit_text);
    if (!unit) {
      return Fail("time: unknown unit " + quoteDurationText(unit_text) + " in duration " +
                  quoteDurationText(orig));
    }

    if (whole > kMaxMagnitude / *unit) return invalid();
    std::uint64_t v = whole * *unit;
    if (frac > 0) {
      // Floating point keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(*unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  if (negative) {
    // total <= 2^63, so the negation fits int64 (2^63 becomes INT64_MIN).
    return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - total)};
  }
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Unsigned negation handles INT64_MIN.
  std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

  if (u < 1'000'000'000) {
    // Under a second: one smaller unit with a fraction, like "1.2ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // "µ" is C2 B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = formatFraction(buf, w, u, 9);
    w = formatInt(buf, w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace mirevo::base
