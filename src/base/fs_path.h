#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mirevo::base {

// Paths are UTF-8 text throughout this program, but std::filesystem reads and writes narrow
// strings in the Windows ANSI code page, which would turn a folder such as C:\Users\José into
// another name. Every conversion between our text and std::filesystem goes through char8_t.

// The std::filesystem path for UTF-8 text.
inline std::filesystem::path PathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The UTF-8 text of a std::filesystem path.
inline std::string UTF8FromPath(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace mirevo::base
