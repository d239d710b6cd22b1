/*
 * Runs `roots add`, `roots list` and `roots remove` as separate processes and checks exit status,
 * standard output and standard error against exact texts. The fixture initializes a private home
 * holding photos/2024, and each test builds its own folders and links on top. Since every run is a
 * new process, what a later `roots list` prints shows what the earlier commands stored. The last
 * test does without the fixture, because it needs a home that was never initialized.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/expected_usage.h"
#include "e2e/runner.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;

class Roots : public ::testing::Test {
 protected:
  void SetUp() override {
    auto res = r_.Run({"init"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    fs::create_directories(home("photos/2024"));
  }
  // Absolute form of a path below the home. The commands mostly get relative arguments, which
  // resolve against the home because Run starts there by default, while their messages print
  // absolute paths.
  std::string home(const std::string& rel) const { return r_.Home() + "/" + rel; }

  Runner r_;
};

TEST_F(Roots, NestingRulesWithTheirMessages) {
  fs::create_symlink(home("photos"), home("link"));
  r_.dir().Write("home/notes.txt", "hello");

  struct Case {
    std::string arg;
    int exit_code;
    std::string out;
    std::string err;
  };
  // Order matters: the first case registers photos and the later ones are judged against it. "."
  // is the home itself and so contains the root, while the symlink and the trailing slash both
  // resolve to photos and count as duplicates.
  const Case cases[] = {
      {"photos", 0, "added root: " + home("photos") + "\n", ""},
      {"photos/2024", 1, "",
       "error: " + home("photos/2024") + " is inside existing root " + home("photos") + "\n"},
      {".", 1, "", "error: " + r_.Home() + " contains existing root " + home("photos") + "\n"},
      {"link", 1, "", "error: " + home("photos") + " is already a root\n"},
      {home("photos") + "/", 1, "", "error: " + home("photos") + " is already a root\n"},
      {"notes.txt", 1, "", "error: " + home("notes.txt") + " is not an existing directory\n"},
      {"gone", 1, "",
       "error: resolving gone: lstat " + home("gone") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto res = r_.Run({"roots", "add", c.arg});
    EXPECT_EQ(res.exit_code, c.exit_code);
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(res.err, c.err);
  }
  // The extra word after `list` is accepted, and the single line shows that none of the refused
  // additions was stored.
  auto list = r_.Run({"roots", "list", "ignored"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "1\t" + home("photos") + "\n");
}

TEST_F(Roots, SiblingWhoseNameStartsLikeARootIsNotInsideIt) {
  // "photos-old" starts with the text "photos", so a plain string prefix test would wrongly call
  // it nested; the comparison has to respect path separators.
  fs::create_directories(home("photos-old"));
  ASSERT_EQ(r_.Run({"roots", "add", "photos"}).exit_code, 0);
  auto res = r_.Run({"roots", "add", "photos-old"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(r_.Run({"roots", "list"}).out,
            "1\t" + home("photos") + "\n2\t" + home("photos-old") + "\n");
}

TEST_F(Roots, RemoveByResolvedPath) {
  fs::create_directories(home("docs"));
  ASSERT_EQ(r_.Run({"roots", "add", "photos"}).exit_code, 0);
  ASSERT_EQ(r_.Run({"roots", "add", "docs"}).exit_code, 0);
  fs::create_symlink(home("docs"), home("docs-link"));

  // The link is resolved before the lookup, so naming docs-link removes the root stored as docs.
  auto res = r_.Run({"roots", "remove", "docs-link"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, "removed root: " + home("docs") + "\n");
  EXPECT_EQ(r_.Run({"roots", "list"}).out, "1\t" + home("photos") + "\n");

  res = r_.Run({"roots", "remove", "docs"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err, "error: " + home("docs") + " is not a root\n");

  // A registered folder that has vanished can no longer be resolved, so it cannot be named.
  fs::remove(home("photos/2024"));
  // fs::remove deletes a directory only when it is empty, so the 2024 folder has to go first.
  fs::remove(home("photos"));
  res = r_.Run({"roots", "remove", "photos"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err,
            "error: resolving photos: lstat " + home("photos") + ": No such file or directory\n");
  // The failed removal leaves the stored root in place.
  EXPECT_EQ(r_.Run({"roots", "list"}).out, "1\t" + home("photos") + "\n");
}

TEST_F(Roots, WrongShapesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An unknown word, including "Add" with a capital, gets the general usage text; a known word
  // with the wrong number of arguments gets its own line.
  const Case cases[] = {
      {{"roots"}, kExpectedUsage},
      {{"roots", "foo"}, kExpectedUsage},
      {{"roots", "Add", "photos"}, kExpectedUsage},
      {{"roots", "add"}, "usage: roots add <path>\n"},
      {{"roots", "add", "photos", "more"}, "usage: roots add <path>\n"},
      {{"roots", "remove"}, "usage: roots remove <path>\n"},
      {{"roots", "remove", "a", "b"}, "usage: roots remove <path>\n"},
  };
  for (const auto& c : cases) {
    // The bare `roots` case has no second word to use as a label.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "bare");
    auto res = r_.Run(c.args);
    EXPECT_EQ(res.exit_code, 2);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, c.err);
  }
  EXPECT_EQ(r_.Run({"roots", "list"}).out, "");
}

TEST(RootsUninitialized, ReportNotInitializedBeforeLookingAtTheWord) {
  Runner r;
  for (const auto& args :
       {std::vector<std::string>{"roots", "foo"}, {"roots", "list"}, {"config", "inbox"}}) {
    SCOPED_TRACE(args[1]);
    auto res = r.Run(args);
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "error: not initialized: run `mirevo-runner init` first (no config at " +
                           r.ConfigPath() + ")\n");
  }
  // Without a word the usage comes first and nothing is read.
  EXPECT_EQ(r.Run({"roots"}).exit_code, 2);
  // None of the runs above may have created the directories either.
  EXPECT_FALSE(fs::exists(r.ConfigDir()));
  EXPECT_FALSE(fs::exists(r.DataDir()));
}

}  // namespace
}  // namespace mirevo::e2e
