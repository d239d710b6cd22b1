/*
 * Checks where the configuration, token, data and log locations land on Windows, Linux and macOS,
 * and which error comes back when none can be worked out. One table drives a single loop: a row
 * names a system, its variables, the function to call and the path or error text expected. The
 * loop wraps the system and variables in a base::MapEnv, so the rules of all three systems run on
 * one host without changing the real environment.
 */
#include "config/locations.h"

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace mirevo::config {
namespace {

using Locate = base::Result<std::string> (*)(const base::Env&);

// One row of the table. Rows are filled by position, so the order of the fields matters; a row
// that leaves out `fails` expects a path.
struct Case {
  const char* what;
  std::string os;
  std::map<std::string, std::string, std::less<>> env;
  Locate fn;
  std::string want;  // the path, or the error text when `fails`
  bool fails = false;
};

TEST(Locations, FollowEachSystemsRules) {
  const std::map<std::string, std::string, std::less<>> win_both{
      {"AppData", R"(C:\Users\ana\AppData\Roaming)"},
      {"LocalAppData", R"(C:\Users\ana\AppData\Local)"}};
  // The value ends in a backslash, yet the expected path has a single separator before
  // mirevo-runner. LocalAppData is absent, so the data directory falls back to this value while
  // the log directory fails.
  const std::map<std::string, std::string, std::less<>> win_roaming{
      {"AppData", R"(C:\Users\ana\AppData\Roaming\)"}};
  // Without AppData the configuration and token paths fail, as they do not fall back to
  // LocalAppData; the data directory still resolves.
  const std::map<std::string, std::string, std::less<>> win_local{
      {"LocalAppData", R"(C:\Users\ana\AppData\Local)"}};
  // HOME is set beside the XDG variables so that the macOS row can show them being ignored: it
  // gets a path under /home/ana/Library, not /cfg.
  const std::map<std::string, std::string, std::less<>> xdg{{"HOME", "/home/ana"},
                                                            {"XDG_CONFIG_HOME", "/cfg"},
                                                            {"XDG_DATA_HOME", "/data"},
                                                            {"XDG_STATE_HOME", "/state"}};
  const std::map<std::string, std::string, std::less<>> home_only{{"HOME", "/home/ana"}};
  // A relative XDG value counts as unset, not as an error: "cfg" is dropped and the result is
  // /home/ana/.config/mirevo-runner.
  const std::map<std::string, std::string, std::less<>> relative_xdg{{"HOME", "/home/ana"},
                                                                     {"XDG_CONFIG_HOME", "cfg"}};
  // A relative HOME would move every location with the working directory: the configuration
  // written by `init` in one folder would be missing from the next, and its data directory
  // would be stored relative.
  const std::map<std::string, std::string, std::less<>> relative_home{{"HOME", "rel"}};
  // HOME is judged only when it is needed: Path succeeds through /cfg, while DefaultDataDir finds
  // no XDG_DATA_HOME, turns to HOME and fails on ".".
  const std::map<std::string, std::string, std::less<>> relative_home_xdg{
      {"HOME", "."}, {"XDG_CONFIG_HOME", "/cfg"}};

  // An empty {} in third place means no variables at all. In that state the Windows data directory
  // error names %LocalAppData%, its first choice, and not the AppData fallback.
  const Case cases[] = {
      {"win config", "windows", win_both, Dir, R"(C:\Users\ana\AppData\Roaming\mirevo-runner)"},
      {"win path", "windows", win_both, Path,
       R"(C:\Users\ana\AppData\Roaming\mirevo-runner\config.json)"},
      {"win token", "windows", win_both, TokenPath,
       R"(C:\Users\ana\AppData\Roaming\mirevo-runner\runner.token)"},
      {"win data", "windows", win_both, DefaultDataDir,
       R"(C:\Users\ana\AppData\Local\mirevo-runner)"},
      {"win logs", "windows", win_both, LogDir, R"(C:\Users\ana\AppData\Local\mirevo-runner\logs)"},
      {"win data falls back to AppData", "windows", win_roaming, DefaultDataDir,
       R"(C:\Users\ana\AppData\Roaming\mirevo-runner)"},
      {"win logs have no fallback", "windows", win_roaming, LogDir, "%LocalAppData% is not set",
       true},
      {"win no AppData: path", "windows", win_local, Path, "%AppData% is not set", true},
      {"win no AppData: token", "windows", win_local, TokenPath, "%AppData% is not set", true},
      {"win no AppData: data still works", "windows", win_local, DefaultDataDir,
       R"(C:\Users\ana\AppData\Local\mirevo-runner)"},
      {"win nothing set", "windows", {}, DefaultDataDir, "%LocalAppData% is not set", true},
      {"linux xdg config", "linux", xdg, Dir, "/cfg/mirevo-runner"},
      {"linux xdg path", "linux", xdg, Path, "/cfg/mirevo-runner/config.json"},
      {"linux xdg data", "linux", xdg, DefaultDataDir, "/data/mirevo-runner"},
      {"linux xdg logs", "linux", xdg, LogDir, "/state/mirevo-runner/logs"},
      {"linux home config", "linux", home_only, Dir, "/home/ana/.config/mirevo-runner"},
      {"linux home token", "linux", home_only, TokenPath,
       "/home/ana/.config/mirevo-runner/runner.token"},
      {"linux home data", "linux", home_only, DefaultDataDir,
       "/home/ana/.local/share/mirevo-runner"},
      {"linux home logs", "linux", home_only, LogDir, "/home/ana/.local/state/mirevo-runner/logs"},
      {"linux relative xdg ignored", "linux", relative_xdg, Dir, "/home/ana/.config/mirevo-runner"},
      {"linux relative home: config", "linux", relative_home, Dir,
       "$HOME is not an absolute path (\"rel\")", true},
      {"linux relative home: data", "linux", relative_home, DefaultDataDir,
       "$HOME is not an absolute path (\"rel\")", true},
      {"linux relative home: logs", "linux", relative_home, LogDir,
       "$HOME is not an absolute path (\"rel\")", true},
      {"linux relative home unused beside xdg", "linux", relative_home_xdg, Path,
       "/cfg/mirevo-runner/config.json"},
      {"linux relative home and xdg", "linux", relative_home_xdg, DefaultDataDir,
       "$HOME is not an absolute path (\".\")", true},
      {"linux nothing set", "linux", {}, Dir, "$HOME is not set", true},
      {"linux nothing set logs", "linux", {}, LogDir, "$HOME is not set", true},
      {"linux xdg without home",
       "linux",
       {{"XDG_DATA_HOME", "/data"}},
       DefaultDataDir,
       "/data/mirevo-runner"},
      {"mac config", "darwin", home_only, Dir,
       "/home/ana/Library/Application Support/mirevo-runner"},
      {"mac data", "darwin", home_only, DefaultDataDir,
       "/home/ana/Library/Application Support/mirevo-runner"},
      {"mac logs", "darwin", home_only, LogDir, "/home/ana/Library/Logs/mirevo-runner"},
      {"mac ignores xdg", "darwin", xdg, Path,
       "/home/ana/Library/Application Support/mirevo-runner/config.json"},
      {"mac no home", "darwin", {}, Dir, "$HOME is not set", true},
      {"mac relative home", "darwin", relative_home, LogDir,
       "$HOME is not an absolute path (\"rel\")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.fn(base::MapEnv(c.os, c.env));
    if (c.fails) {
      // The streamed *got is evaluated only if the assertion fails, which is when a value exists
      // to read. A failed ASSERT ends the whole test and skips the remaining rows; a failed EXPECT
      // lets the loop go on.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace mirevo::config
