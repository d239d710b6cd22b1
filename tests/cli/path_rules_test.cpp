/*
 * Table-driven checks of three path predicates: POSIX containment, Windows containment, and
 * whether an executable path counts as a desktop launch on a given system. Each test walks a local
 * array of literal cases and makes one call per row. A failing row prints its inputs, and the rows
 * after it still run.
 */
#include <gtest/gtest.h>

#include "cli/desktop_launch.h"
#include "cli/roots.h"

namespace mirevo::cli {
namespace {

TEST(IsSubpath, PosixRules) {
  struct Case {
    const char* parent;
    const char* child;
    bool want;
  };
  // Containment goes by whole components once dots are resolved: "/a/b/../b/c" means "/a/b/c" and
  // is inside, "/a/b/.." means "/a" and is not. A bare prefix test would accept "/a/bc".
  const Case cases[] = {
      {"/a/b", "/a/b", true},    {"/a/b", "/a/b/c/d", true},  {"/a/b", "/a/b/../b/c", true},
      {"/a/b", "/a", false},     {"/a/b", "/a/bc", false},    {"/a/b", "/a/b-old", false},
      {"/a/b", "/A/b/c", false}, {"/a/b", "/a/b/..x", true},  {"/a/b", "/a/b/..", false},
      {"/", "/anything", true},  {"/a/b", "relative", false}, {"/a/..b", "/a/..b/c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSubpath(c.parent, c.child), c.want) << c.parent << " / " << c.child;
  }
}

TEST(IsSubpath, WindowsRules) {
  struct Case {
    const char* parent;
    const char* child;
    bool want;
  };
  // Letter case is ignored and "/" separates as well as a backslash, but the drive must match.
  const Case cases[] = {
      {R"(C:\Users\ana\Fotos)", R"(C:\Users\ana\Fotos)", true},
      {R"(C:\Users\ana\Fotos)", R"(c:\users\ANA\fotos\2024)", true},
      {R"(C:\Users\ana\Fotos)", R"(C:\Users\ana)", false},
      {R"(C:\Users\ana\Fotos)", R"(C:\Users\ana\Fotos2)", false},
      {R"(C:\Users\ana\Fotos)", R"(D:\Users\ana\Fotos\x)", false},
      {R"(C:\Users\ana\Fotos)", R"(C:\Users\ana\Fotos\..x)", true},
      {R"(C:\Users\ana\Fotos)", R"(C:/Users/ana/Fotos/sub)", true},
      {R"(\\nas\share\photos)", R"(\\NAS\share\photos\y)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSubpathWindows(c.parent, c.child), c.want) << c.parent << " / " << c.child;
  }
}

TEST(IsDesktopLaunch, PerSystem) {
  struct Case {
    const char* os;
    const char* exe;
    bool want;
  };
  // On Windows only the last component decides, in either case and despite a trailing slash.
  const Case cases[] = {
      {"windows", R"(C:\Program Files\Mirevo\mirevo-runner-tray.exe)", true},
      {"windows", R"(C:\Program Files\Mirevo\MIREVO-RUNNER-TRAY.EXE)", true},
      {"windows", "C:/Mirevo/mirevo-runner-tray.exe/", true},
      {"windows", "mirevo-runner-tray.exe", true},
      {"windows", R"(C:\Program Files\Mirevo\mirevo-runner.exe)", false},
      {"windows", R"(C:\mirevo-runner-tray.exe\other.exe)", false},
      {"darwin", "/Applications/Mirevo.app/Contents/MacOS/mirevo-runner", true},
      {"darwin", "/usr/local/bin/mirevo-runner", false},
      {"linux", "/opt/Mirevo.app/Contents/MacOS/mirevo-runner-tray.exe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDesktopLaunch(c.os, c.exe), c.want) << c.os << " " << c.exe;
  }
}

}  // namespace
}  // namespace mirevo::cli
