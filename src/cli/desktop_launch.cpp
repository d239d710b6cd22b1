/*
 * Decides from the system name and the executable's path alone, without touching the file system.
 */
#include "cli/desktop_launch.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace mirevo::cli {

bool isDesktopLaunch(std::string_view os, std::string_view executable) {
  std::string slashed(executable);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (os == "windows") {
    while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
    // Without a slash the whole text is the name. "C:\Apps\Mirevo-Runner-Tray.EXE" yields
    // "Mirevo-Runner-Tray.EXE", which matches; a longer name does not, since equal also compares
    // lengths.
    const auto pos = slashed.find_last_of('/');
    const std::string_view name = pos == std::string::npos
                                      ? std::string_view(slashed)
                                      : std::string_view(slashed).substr(pos + 1);
    constexpr std::string_view kTray = "mirevo-runner-tray.exe";
    return std::ranges::equal(name, kTray, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  }
  if (os == "darwin") return slashed.find(".app/Contents/MacOS/") != std::string::npos;
  return false;
}

}  // namespace mirevo::cli
