/*
 * Checks that the runner token is stored privately and replaced through a temporary file.
 * SaveToken and LoadToken get their environment from a TempHome, so both work on the same
 * runner.token under its temporary directory, and the tests then look at the content, mode bits
 * and leftovers on disk.
 */
#include "config/token.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "config/temp_home.h"

namespace mirevo::config {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempHome;

TEST(Token, MissingFileMeansNotPaired) {
  TempHome home;
  auto t = LoadToken(home.env());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, "");
}

TEST(Token, SaveWritesPrivateFileAndLoadTrims) {
  TempHome home;
  ASSERT_TRUE(SaveToken(home.env(), home.clock(), "rt_secret"));
  const std::string path = home.ConfigDir() + "/runner.token";
  EXPECT_EQ(ReadFile(path), "rt_secret\n");
  EXPECT_EQ(testing::PermBits(path), 0600u);
  EXPECT_EQ(testing::PermBits(home.ConfigDir()), 0700u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(*LoadToken(home.env()), "rt_secret");

  // Spaces before the token and a CRLF after it are both trimmed.
  home.dir().Write("config/mirevo-runner/runner.token", "  rt_other\r\n");
  EXPECT_EQ(*LoadToken(home.env()), "rt_other");
}

TEST(Token, SaveReplacesAStaleTemporaryFileWithoutWideningIt) {
  TempHome home;
  const std::string path = home.ConfigDir() + "/runner.token";
  // The old content is longer than the new token, so a write that did not truncate would leave a
  // tail behind; the 0644 mode set next must not carry over to the final file either.
  home.dir().Write("config/mirevo-runner/runner.token.tmp", "half-written garbage that is longer");
  ASSERT_EQ(chmod((path + ".tmp").c_str(), 0644), 0);
  home.dir().Write("config/mirevo-runner/runner.token", "old\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SaveToken(home.env(), home.clock(), "new"));
  EXPECT_EQ(ReadFile(path), "new\n");
  EXPECT_EQ(testing::PermBits(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(Token, FailedRenameRemovesTheTemporaryFile) {
  TempHome home;
  const std::string path = home.ConfigDir() + "/runner.token";
  // A non-empty directory cannot be replaced by a file.
  home.dir().Write("config/mirevo-runner/runner.token/keep", "x");
  auto st = SaveToken(home.env(), home.clock(), "tok");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("rename ")) << st.error().Text();
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto loaded = LoadToken(home.env());
  EXPECT_FALSE(loaded.has_value());  // reading a directory is an error, not "not paired"
}

TEST(Token, NoConfigurationDirectoryIsAnError) {
  TempHome home;
  // Both have to go: with only XDG_CONFIG_HOME unset, the location would fall back to HOME.
  home.Set("XDG_CONFIG_HOME", std::nullopt);
  home.Set("HOME", std::nullopt);
  EXPECT_EQ(SaveToken(home.env(), home.clock(), "x").error().Text(), "$HOME is not set");
  EXPECT_EQ(LoadToken(home.env()).error().Text(), "$HOME is not set");
}

}  // namespace
}  // namespace mirevo::config
