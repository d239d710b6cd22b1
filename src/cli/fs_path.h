#pragma once

#include <filesystem>
#include <string_view>

namespace mirevo::cli {

// Paths are UTF-8 text throughout this program, but std::filesystem reads a narrow string in
// the Windows ANSI code page, which would turn a folder such as C:\Users\José into another
// name. Every std::filesystem::path made from our text goes through char8_t.
inline std::filesystem::path pathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace mirevo::cli
