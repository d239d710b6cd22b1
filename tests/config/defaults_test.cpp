/*
 * Checks how loadDefaultsFrom finds and reads defaults.json. The executable path and system name
 * are both arguments, so the macOS and Windows rules can be tried on one host. Each test writes
 * files into its own temporary directory and compares the result; a file that is missing or
 * unusable gives empty Defaults, not an error.
 */
#include "config/defaults.h"

#include <gtest/gtest.h>

#include "config/defaults_internal.h"
#include "testing/temp_dir.h"

namespace mirevo::config {
namespace {

using testing::TempDir;

TEST(Defaults, ReadBesideTheExecutable) {
  TempDir t;
  t.Write(
      "bin/defaults.json",
      R"({"Server": "wss://a.test", "project": "p1", "web_url": "https://w.test", "other": 1})");
  // The key "Server" fills the same field as the lowercase "server" used in the Windows test, and
  // the unknown key "other" is ignored.
  EXPECT_EQ(loadDefaultsFrom(t.Sub("bin/mirevo-runner"), "linux"),
            (Defaults{.Server = "wss://a.test", .Project = "p1", .WebURL = "https://w.test"}));
}

TEST(Defaults, MissingOrMalformedFilesGiveEmptyDefaults) {
  // Three ways to fail: a syntax error, valid JSON that is not an object, and a known key whose
  // value has the wrong type.
  const char* bad[] = {"{not json", "[]", R"({"server": 5})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    TempDir t;
    t.Write("bin/defaults.json", text);
    EXPECT_EQ(loadDefaultsFrom(t.Sub("bin/mirevo-runner"), "linux"), Defaults{});
  }
  TempDir empty;
  EXPECT_EQ(loadDefaultsFrom(empty.Sub("bin/mirevo-runner"), "linux"), Defaults{});
}

TEST(Defaults, MacBundleFallsBackToResources) {
  TempDir t;
  const std::string exe = t.Sub("Mirevo.app/Contents/MacOS/mirevo-runner");
  t.Write("Mirevo.app/Contents/Resources/defaults.json", R"({"project": "bundled"})");

  // Nothing beside the executable: Resources is used.
  EXPECT_EQ(loadDefaultsFrom(exe, "darwin").Project, "bundled");
  // A malformed file beside it is skipped in favour of Resources.
  t.Write("Mirevo.app/Contents/MacOS/defaults.json", "{oops");
  EXPECT_EQ(loadDefaultsFrom(exe, "darwin").Project, "bundled");
  // A good one beside it wins.
  t.Write("Mirevo.app/Contents/MacOS/defaults.json", R"({"project": "beside"})");
  EXPECT_EQ(loadDefaultsFrom(exe, "darwin").Project, "beside");
}

TEST(Defaults, ResourcesOnlyForMacBundles) {
  TempDir t;
  t.Write("Mirevo.app/Contents/Resources/defaults.json", R"({"project": "bundled"})");
  const std::string exe = t.Sub("Mirevo.app/Contents/MacOS/mirevo-runner");
  EXPECT_EQ(loadDefaultsFrom(exe, "linux"), Defaults{});
  // On darwin, but without the Contents/MacOS layout: the neighbouring Resources directory is not
  // consulted although its file is there.
  t.Write("plain/Resources/defaults.json", R"({"project": "bundled"})");
  EXPECT_EQ(loadDefaultsFrom(t.Sub("plain/sub/mirevo-runner"), "darwin"), Defaults{});
}

TEST(Defaults, WindowsExecutableDirectoryUsesBackslashes) {
  TempDir t;
  // On Linux a backslash is an ordinary character, so this names a file in t.path().
  t.Write("dir\\defaults.json", R"({"server": "wss://win.test"})");
  EXPECT_EQ(loadDefaultsFrom(t.Sub("dir\\mirevo-runner.exe"), "windows").Server, "wss://win.test");
}

}  // namespace
}  // namespace mirevo::config
