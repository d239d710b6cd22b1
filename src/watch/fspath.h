#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mirevo::watch {

// Paths are UTF-8 text everywhere in this program; std::filesystem would read a narrow
// string in the Windows ANSI code page, so conversions go through char8_t.
inline std::filesystem::path toFsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string fromFsPath(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The platform's path separator.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

}  // namespace mirevo::watch
