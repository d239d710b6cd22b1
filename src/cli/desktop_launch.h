#pragma once

#include <string_view>

namespace mirevo::cli {

// True when a desktop shell started the program rather than a console: on Windows when the
// executable's file name is "mirevo-runner-tray.exe" (any letter case), on macOS when it runs
// from inside an app bundle (".app/Contents/MacOS/"); never on other systems.
bool isDesktopLaunch(std::string_view os, std::string_view executable);

}  // namespace mirevo::cli
