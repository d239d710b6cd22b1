/*
 * Runs the `config inbox` command in a freshly initialized home and checks its output, the stored
 * configuration and the list of roots. An inbox outside the known roots becomes a root itself, one
 * inside a root is covered by that root, and one that contains a root is refused. The runs within
 * a test share state through the files in that home, so their order matters.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/runner.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

// Expected right after the "inbox: ..." line when a path is set, and absent when the setting is
// only read.
const std::string kWarning =
    "WARNING: the inbox is a synced root like any other: deleting a file from it deletes that "
    "memory from the "
    "account and propagates the deletion to your other machines.\n";

class ConfigInbox : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs without a
  // configuration.
  void SetUp() override {
    auto res = r_.Run({"init"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
  }
  std::string home(const std::string& rel) const { return r_.Home() + "/" + rel; }

  Runner r_;
};

TEST_F(ConfigInbox, TildePathIsCreatedRegisteredAndStored) {
  auto res = r_.Run({"config", "inbox"});
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_EQ(res.out, "inbox: not configured\n");

  res = r_.Run({"config", "inbox", "~/Inbox/new"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, "inbox: " + home("Inbox/new") + "\n" + kWarning);
  EXPECT_TRUE(fs::is_directory(home("Inbox/new")));
  EXPECT_EQ(r_.Run({"roots", "list"}).out, "1\t" + home("Inbox/new") + "\n");
  // The search text runs from the preceding comma to the closing brace, so it also proves that
  // "inbox" is the last member.
  EXPECT_NE(ReadFile(r_.ConfigPath()).find(",\n  \"inbox\": \"" + home("Inbox/new") + "\"\n}"),
            std::string::npos);

  res = r_.Run({"config", "inbox"});
  EXPECT_EQ(res.out, "inbox: " + home("Inbox/new") + "\n");

  // Setting it again is fine: the registered inbox covers itself, no second root appears.
  res = r_.Run({"config", "inbox", home("Inbox/new")});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(r_.Run({"roots", "list"}).out, "1\t" + home("Inbox/new") + "\n");
}

TEST_F(ConfigInbox, InboxInsideARootIsNotRegisteredAgain) {
  fs::create_directories(home("photos"));
  ASSERT_EQ(r_.Run({"roots", "add", "photos"}).exit_code, 0);
  auto res = r_.Run({"config", "inbox", "photos/incoming"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, "inbox: " + home("photos/incoming") + "\n" + kWarning);
  EXPECT_EQ(r_.Run({"roots", "list"}).out, "1\t" + home("photos") + "\n");
}

TEST_F(ConfigInbox, InboxAroundARootFailsAndLeavesTheConfigurationAlone) {
  fs::create_directories(home("all/photos"));
  ASSERT_EQ(r_.Run({"roots", "add", "all/photos"}).exit_code, 0);
  // Copied after the root is added, so a difference found later can only come from the refused
  // command.
  const std::string before = ReadFile(r_.ConfigPath());
  auto res = r_.Run({"config", "inbox", "all"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err,
            "error: inbox " + home("all") + " contains existing root " + home("all/photos") + "\n");
  EXPECT_EQ(ReadFile(r_.ConfigPath()), before);
  EXPECT_EQ(r_.Run({"config", "inbox"}).out, "inbox: not configured\n");
}

TEST_F(ConfigInbox, WrongShapesAreUsageErrors) {
  // The first entry spells out its type because the loop deduces the element type from it; bare
  // braces alone give nothing to deduce from.
  for (const auto& args : {std::vector<std::string>{"config"},
                           {"config", "inbox", "a", "b"},
                           {"config", "roots"},
                           {"config", "Inbox", "a"}}) {
    SCOPED_TRACE(args.back());
    auto res = r_.Run(args);
    EXPECT_EQ(res.exit_code, 2);
    EXPECT_EQ(res.err, "usage: mirevo-runner config inbox [<path>]\n");
  }
  // Two of the cases carry "a" as an argument, and neither may get as far as creating it.
  EXPECT_FALSE(fs::exists(home("a")));
}

TEST_F(ConfigInbox, EmptyPathIsRefused) {
  // An empty argument still counts as a path, so this is exit code 1, not a usage error or a read
  // of the setting.
  auto res = r_.Run({"config", "inbox", ""});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err, "error: inbox path is empty\n");
}

}  // namespace
}  // namespace mirevo::e2e
