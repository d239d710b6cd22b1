/*
 * Checks the local setup steps that need no backend: adding roots, expanding and setting the
 * inbox, checking role names and creating the first configuration. The fixture supplies a
 * temporary home with a photos/2024 folder and an open index. addRoot writes to that index, while
 * setInbox changes the index, the configuration file and the caller's copy together. The inbox
 * tests therefore look at all three after a success and after a failure.
 */
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "cli/inbox.h"
#include "cli/init.h"
#include "cli/roots.h"
#include "config/config.h"
#include "config/temp_home.h"
#include "index/db.h"

namespace mirevo::cli {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

class LocalRoutines : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = index::Open(ctx_, home_.DataDir());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    fs::create_directories(path("photos/2024"));
  }
  // Joins text only and follows no links, so path("alias") stays an alias. Comparing its result
  // with a resolved path works as long as the home directory itself contains no link.
  std::string path(const std::string& rel) const { return home_.Home() + "/" + rel; }

  TempHome home_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<index::DB> db_;
};

TEST_F(LocalRoutines, AddRootReportsAnExistingRootByIdentityWithItsResolvedPath) {
  std::string resolved;
  ASSERT_TRUE(addRoot(ctx_, home_.env(), home_.clock(), *db_, path("photos"), resolved));
  fs::create_symlink(path("photos"), path("alias"));

  std::string again;
  // The alias resolves to the root added above, so the call fails with the sentinel. The output
  // path is filled in even then, which lets a caller name the root that already exists.
  auto st = addRoot(ctx_, home_.env(), home_.clock(), *db_, path("alias"), again);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(errRootExists()));
  EXPECT_EQ(again, path("photos"));

  // Other failures are not that sentinel, even when their text mentions a root.
  std::string inner;
  // A folder inside an existing root is refused too, but with a different error, so callers must
  // test the sentinel and not just the failure.
  st = addRoot(ctx_, home_.env(), home_.clock(), *db_, path("photos/2024"), inner);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().Is(errRootExists()));

  st = addRoot(ctx_, home_.env(), home_.clock(), *db_, "does/not/exist", inner);
  ASSERT_FALSE(st.has_value());
  // The message quotes the path as it was typed, and the wrapping still lets IsNotExist recognise
  // the cause.
  EXPECT_TRUE(st.error().Text().starts_with("resolving does/not/exist: ")) << st.error().Text();
  EXPECT_TRUE(base::IsNotExist(st.error()));
}

TEST_F(LocalRoutines, ExpandInboxPath) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Only a leading ~ that stands alone or is followed by a slash or backslash is replaced. The
  // form ~other and a ~ further in stay as they are, and a relative path is not made absolute.
  const Case cases[] = {
      {"~", home_.Home()},
      {"~/Inbox", home_.Home() + "/Inbox"},
      {"~\\Inbox", home_.Home() + "/Inbox"},
      {"~other/Inbox", "~other/Inbox"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel", "rel"},
  };
  for (const auto& c : cases) {
    auto got = expandInboxPath(c.in, home_.env());
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_EQ(expandInboxPath("", home_.env()).error().Text(), "inbox path is empty");
  // HOME is looked up only for paths that need it, so the absolute path below still works without
  // it.
  home_.Set("HOME", std::nullopt);
  EXPECT_EQ(expandInboxPath("~/x", home_.env()).error().Text(), "$HOME is not set");
  EXPECT_EQ(*expandInboxPath("/no/home/needed", home_.env()), "/no/home/needed");
}

TEST_F(LocalRoutines, SetInboxKeepsTheConfigurationWhenItCannotBeUsed) {
  config::Config cfg;
  cfg.Role = "both";
  ASSERT_TRUE(cfg.Save(home_.env(), home_.clock()));
  // The exact bytes are kept, so even a rewrite of the file with equivalent settings would show up
  // below.
  const std::string saved = testing::ReadFile(home_.ConfigPath());
  std::ostringstream out;

  // A file where the inbox folder should be.
  home_.dir().Write("home/taken", "x");
  auto st = setInbox(ctx_, home_.env(), home_.clock(), *db_, cfg, path("taken"), out);
  ASSERT_FALSE(st.has_value());
  // Around an existing root.
  std::string resolved;
  ASSERT_TRUE(addRoot(ctx_, home_.env(), home_.clock(), *db_, path("photos/2024"), resolved));
  st = setInbox(ctx_, home_.env(), home_.clock(), *db_, cfg, path("photos"), out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "inbox " + path("photos") + " contains existing root " + path("photos/2024"));

  EXPECT_EQ(cfg.Inbox, "");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(testing::ReadFile(home_.ConfigPath()), saved);
  // The one root is the one added above; neither refused inbox left a root of its own behind.
  EXPECT_EQ(db_->ListRoots(ctx_)->size(), 1u);
}

TEST_F(LocalRoutines, SetInboxStoresTheResolvedPathAndKeepsOtherSettings) {
  config::Config cfg;
  cfg.Role = "both";
  ASSERT_TRUE(cfg.Save(home_.env(), home_.clock()));
  // Another process (the tray) saves a setting after this command loaded its copy.
  config::Config other = cfg;
  other.Origin = "https://tray.test";
  ASSERT_TRUE(other.Save(home_.env(), home_.clock()));

  fs::create_symlink(path("photos"), path("pics"));
  std::ostringstream out;
  // The link pics leads to photos and the last part, in, has not been created by the test, so the
  // result must be photos/in with the link resolved.
  ASSERT_TRUE(setInbox(ctx_, home_.env(), home_.clock(), *db_, cfg, path("pics/in"), out));
  EXPECT_EQ(cfg.Inbox, path("photos/in"));
  EXPECT_EQ(cfg.Origin, "https://tray.test");
  EXPECT_EQ(*config::LoadOrDie(home_.env()), cfg);
  auto roots = db_->ListRoots(ctx_);
  ASSERT_EQ(roots->size(), 1u);
  // Setting the inbox also registers it as a root, under the same resolved path.
  EXPECT_EQ((*roots)[0].Path, path("photos/in"));
  EXPECT_EQ(out.str(), "inbox: " + path("photos/in") + "\n" + std::string(kInboxWarning) + "\n");
}

TEST(Roles, OnlyTheThreeExactWords) {
  for (auto r : {"vault", "processor", "both"}) EXPECT_TRUE(ValidRole(r)) << r;
  // The match is exact: an empty word, another letter case and a trailing space are all refused.
  for (auto r : {"", "Both", "admin", "vault "}) EXPECT_FALSE(ValidRole(r)) << r;
}

TEST(InitConfig, ServerAndProjectPrecedence) {
  TempHome home;
  home.Set("MIREVO_SERVER", "wss://env.test");
  // With no project in the environment the flag is the only source for it, while the server comes
  // from the environment because no flag is given.
  home.Set("MIREVO_PROJECT", std::nullopt);
  initOpts opts;
  opts.Project = "flag-project";
  auto res = initConfig(base::Context::Background(), home.env(), home.clock(), opts);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_TRUE(res->created);
  EXPECT_EQ(res->cfg.Role, "both");
  EXPECT_EQ(res->cfg.Server, "wss://env.test");
  EXPECT_EQ(res->cfg.Project, "flag-project");
  EXPECT_EQ(**config::Load(home.env()), res->cfg);

  // Once a configuration exists it is returned unchanged. These options are neither applied nor
  // reported as errors, although admin is not a valid role.
  opts.Role = "admin";
  opts.Workers = -1;
  auto again = initConfig(base::Context::Background(), home.env(), home.clock(), opts);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->cfg, res->cfg);
}

}  // namespace
}  // namespace mirevo::cli
