/*
 * Runs the file writers against real temporary directories and checks contents, permission bits,
 * error values and which names remain afterwards. The expected error texts show the order of the
 * atomic write: open the target's name plus ".tmp", then rename it over the target. Each test
 * makes its own directory, so none depends on another.
 */
#include "base/atomic_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace mirevo::base {
namespace {

namespace fs = std::filesystem;

// Names in the directory, to show that no temporary file is left behind.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration order is unspecified; sorting allows comparison with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, CreatesAndReplacesWithExactMode) {
  testing::TempDir tmp;
  const std::string target = tmp.Sub("runner.token");
  ASSERT_TRUE(WriteFileAtomic(target, "first\n", 0644).has_value());
  EXPECT_EQ(testing::ReadFile(target), "first\n");
  EXPECT_EQ(testing::PermBits(target), 0644u);

  // The target now exists with 0644, so this shows that the new mode replaces the old one.
  ASSERT_TRUE(WriteFileAtomic(target, "second\n", 0600).has_value());
  EXPECT_EQ(testing::ReadFile(target), "second\n");
  EXPECT_EQ(testing::PermBits(target), 0600u);
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"runner.token"});
}

TEST(WriteFileAtomic, ReplacesALeftoverTemporaryAndNeverFollowsALinkThere) {
  testing::TempDir tmp;
  const std::string target = tmp.Sub("runner.token");
  const std::string victim = tmp.Write("victim", "keep me");
  fs::create_symlink(victim, target + ".tmp");
  ASSERT_TRUE(WriteFileAtomic(target, "tok\n", 0600).has_value());
  EXPECT_EQ(testing::ReadFile(target), "tok\n");
  // Had the write gone through the link, this file would now hold the token text.
  EXPECT_EQ(testing::ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST(WriteFileAtomic, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
  testing::TempDir tmp;
  // A non-empty directory cannot be replaced by a file.
  tmp.Write("target/inside", "x");
  const std::string target = tmp.Sub("target");
  Status st = WriteFileAtomic(target, "data", 0600);
  ASSERT_FALSE(st.has_value());
  // The text places the failure at the rename, when the temporary already exists, so the next
  // check really tests its removal.
  EXPECT_EQ(st.error().Text(), "rename " + target + ".tmp " + target + ": Is a directory");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_EQ(testing::ReadFile(target + "/inside"), "x");
}

TEST(WriteFileAtomic, MissingDirectoryIsAnOsError) {
  testing::TempDir tmp;
  const std::string target = tmp.Sub("no/such/file");
  Status st = WriteFileAtomic(target, "data", 0600);
  ASSERT_FALSE(st.has_value());
  // The temporary sits beside the target, so a missing parent directory already fails at the open.
  EXPECT_EQ(st.error().Text(), "open " + target + ".tmp: No such file or directory");
  EXPECT_TRUE(IsNotExist(st.error()));
}

TEST(WriteFileAtomicUnique, UsesARandomTemporaryName) {
  testing::TempDir tmp;
  const std::string target = tmp.Sub("tray.json");
  ASSERT_TRUE(WriteFileAtomicUnique(target, "{}", 0755, ".tray-", ".tmp").has_value());
  EXPECT_EQ(testing::ReadFile(target), "{}");
  EXPECT_EQ(testing::PermBits(target), 0755u);
  // The temporary's name is not known here, so the whole directory is listed; a leftover would
  // show as an extra entry.
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"tray.json"});

  tmp.Write("dir/inside", "x");
  Status st = WriteFileAtomicUnique(tmp.Sub("dir"), "{}", 0600, ".tray-", ".tmp");
  ASSERT_FALSE(st.has_value());
  // The error number is compared because a text containing a random name could not be written down
  // in advance.
  EXPECT_EQ(st.error().Errno(), EISDIR);
  EXPECT_EQ(listDir(tmp.path()), (std::vector<std::string>{"dir", "tray.json"}));
}

TEST(WriteFile, TruncatesAndKeepsExistingPermissions) {
  testing::TempDir tmp;
  const std::string target = tmp.Sub("config.json");
  // The first text is longer on purpose: without truncation, the second write would leave "shorth
  // longer first text".
  ASSERT_TRUE(WriteFile(target, "a much longer first text", 0600).has_value());
  EXPECT_EQ(testing::PermBits(target), 0600u);
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(WriteFile(target, "short", 0600).has_value());
  EXPECT_EQ(testing::ReadFile(target), "short");
  // The 0600 passed to the second write does not undo the chmod, unlike WriteFileAtomic, which
  // sets the mode on every write.
  EXPECT_EQ(testing::PermBits(target), 0640u);

  Status st = WriteFile(tmp.Sub("missing/config.json"), "x", 0600);
  ASSERT_FALSE(st.has_value());
  // The path has no ".tmp" because this writer opens the target itself.
  EXPECT_EQ(st.error().Text(),
            "open " + tmp.Sub("missing/config.json") + ": No such file or directory");
}

}  // namespace
}  // namespace mirevo::base
