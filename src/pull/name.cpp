#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/timefmt.h"
#include "pull/download.h"

namespace mirevo::pull {
namespace {

constexpr std::size_t kMaxNameBytes = 100;
// What a download's part file adds to its final name; the scanner never indexes such names.
constexpr std::string_view kPartSuffix = ".part";
// The extension kept when a long name is cut: the dot and up to 16 more bytes.
constexpr std::size_t kMaxExtBytes = 17;

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

std::string_view trimSpacesDots(std::string_view s) {
  const auto first = s.find_first_not_of(" .");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" .") - first + 1);
}

bool reservedName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
  std::string up(base);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  for (auto d : kDevices) {
    if (up == d) return true;
  }
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
         up[3] <= '9';
}

// At most `n` bytes of `s`, never ending inside a multi-byte character.
std::string_view truncateUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = utf8Len(name, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no character
      ++i;
      continue;
    }
    const char c = name[i];
    if (n == 1) {
      if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos ||
          static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        out += '_';
      } else if (!(c == '.' && !out.empty() && out.back() == '.')) {
        out += c;
      }
    } else {
      out.append(name.substr(i, n));
    }
    i += n;
  }
  std::string clean(trimSpacesDots(out));
  if (clean.empty()) return "file";
  if (reservedName(clean)) clean = "_" + clean;
  if (clean.size() <= kMaxNameBytes) return clean;

  std::string_view stem = clean, ext;
  if (const auto dot = clean.rfind('.');
      dot != std::string::npos && dot > 0 && clean.size() - dot <= kMaxExtBytes) {
    stem = std::string_view(clean).substr(0, dot);
    ext = std::string_view(clean).substr(dot);
  }
  std::string cut(trimSpacesDots(truncateUTF8(stem, kMaxNameBytes - ext.size())));
  cut += ext;
  return cut.empty() ? "file" : cut;
}

DestinationName Destination(std::string_view /*inbox*/, std::string_view sha256,
                            std::string_view name, std::string_view captured_at,
                            std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  sys_days day = floor<days>(now);
  if (!captured_at.empty()) {
    // In whole seconds, so that a year far from now (the 0001 of an unknown date) is read too.
    if (auto t = base::ParseRFC3339Seconds(captured_at)) day = floor<days>(*t);
  }
  const year_month_day ymd(day);
  const int y = static_cast<int>(ymd.year());
  std::string file = fmt::format("{}-{}", sha256.substr(0, 8), SanitizeName(name));
  // A name ending like a download's part file would be passed over by the scanner and the
  // watcher forever: the last dot becomes "_", which also keeps numbered names clear of it.
  if (file.ends_with(kPartSuffix)) file[file.size() - kPartSuffix.size()] = '_';
  return DestinationName{fmt::format("{}{:04}/{:02}", y < 0 ? "-" : "", y < 0 ? -y : y,
                                     static_cast<unsigned>(ymd.month())),
                         std::move(file)};
}

}  // namespace mirevo::pull
