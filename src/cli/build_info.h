#pragma once

#include <string_view>

namespace mirevo::cli {

// The built-in realtime backend URL, a build setting (MIREVO_DEFAULT_SERVER in CMake).
inline constexpr std::string_view kDefaultServer = MIREVO_DEFAULT_SERVER;

}  // namespace mirevo::cli
