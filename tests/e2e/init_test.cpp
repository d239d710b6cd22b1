/*
 * Runs `init` and checks what it prints and what it leaves on disk, namely the configuration file
 * and the index database. The tests cover a first and a repeated run, refused options, values from
 * flags and environment, and a configuration that does not parse. Failing runs must also leave the
 * disk as it was: no directories created, or the existing file unchanged byte for byte.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/context.h"
#include "e2e/runner.h"
#include "index/db.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

// Gives the device name expected when no name flag is passed. The buffer starts zeroed and its
// last byte is held back, so a name cut at 255 bytes still ends in a zero byte; an empty result
// becomes "unknown".
std::string hostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf[0] ? buf : "unknown";
}

TEST(Init, CreatesConfigurationAndIndexOnce) {
  Runner r;
  auto res = r.Run({"init"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err, "");

  std::smatch m;
  // The whole output has to match. A dot does not match a line feed here, so each (.*) stays
  // within its line; the groups are device id, device name, data directory and configuration path.
  const std::regex block(
      "initialized mirevo-runner\n"
      "  device id:   ([0-9a-f]{32})\n"
      "  device name: (.*)\n"
      "  role:        both\n"
      "  data dir:    (.*)\n"
      "  workers:     0 \\(0 = NumCPU/2 default\\)\n"
      "  config:      (.*)\n");
  ASSERT_TRUE(std::regex_match(res.out, m, block)) << res.out;
  const std::string device_id = m[1];
  EXPECT_EQ(m[2], hostName());
  EXPECT_EQ(m[3], r.DataDir());
  EXPECT_EQ(m[4], r.ConfigPath());

  // config.json: owner-only, members in order, the empty optional ones absent, no final line feed.
  struct stat st {};
  ASSERT_EQ(stat(r.ConfigPath().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(r.ConfigPath()), "{\n  \"device_id\": \"" + device_id +
                                          "\",\n  \"device_name\": \"" + hostName() +
                                          "\",\n  \"role\": \"both\",\n  \"data_dir\": \"" +
                                          r.DataDir() + "\",\n  \"workers\": 0\n}");

  // index.db at schema version 4 with one migration row per version.
  {
    auto ctx = base::Context::Background();
    // The handle lives only in this block, so it is gone before the program runs again below.
    auto db = index::Open(ctx, r.DataDir());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    EXPECT_EQ(*(*db)->QueryInt(ctx, "SELECT COUNT(*) FROM schema_migrations"), 4);
    EXPECT_EQ(*(*db)->QueryInt(ctx, "SELECT MAX(version) FROM schema_migrations"), 4);
    EXPECT_EQ(*(*db)->QueryInt(
                  ctx, "SELECT COUNT(*) FROM schema_migrations WHERE version IN (1, 2, 3, 4)"),
              4);
  }

  // A second init changes nothing, even with flags that would be invalid on a fresh machine.
  const std::string before = ReadFile(r.ConfigPath());
  // The existing configuration has to be noticed before the flag values are checked: "admin" and
  // -1 each make a fresh init exit with 1 in the next test.
  for (const auto& args :
       {std::vector<std::string>{"init"}, {"init", "--role", "admin", "--workers", "-1"}}) {
    auto again = r.Run(args);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "already initialized\n  device id:   " + device_id +
                             "\n  device name: " + hostName() +
                             "\n  role:        both\n  data dir:    " + r.DataDir() + "\n");
    EXPECT_EQ(ReadFile(r.ConfigPath()), before);
  }
}

TEST(Init, InvalidOptionsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // exact, or the start of the usage summary when exit_code is 2
  };
  // Exit code 1 is for flags that parse but hold a refused value, such as -1 workers. Code 2 is
  // for what the flag parser itself stops at: an unknown flag, "many" where a number belongs, or a
  // request for help.
  const Case cases[] = {
      {{"init", "--role", "admin"}, 1, "error: invalid role \"admin\"\n"},
      {{"init", "--role=Vault"}, 1, "error: invalid role \"Vault\"\n"},
      {{"init", "--workers", "-1"}, 1, "error: --workers must be >= 0\n"},
      {{"init", "--bogus"}, 2, ""},
      {{"init", "--workers", "many"}, 2, ""},
      {{"init", "-h"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // A new Runner for each case, so the checks for absent directories concern that case alone.
    Runner r;
    auto res = r.Run(c.args);
    EXPECT_EQ(res.exit_code, c.exit_code);
    EXPECT_EQ(res.out, "");
    if (c.exit_code == 1) {
      EXPECT_EQ(res.err, c.err);
    } else {
      // The flag set's usage summary lists every flag with its help text.
      for (const char* help :
           {"device name (default: hostname)", "device role: vault | processor | both",
            "data directory (default: user data dir)",
            "hashing workers persisted to config (default: NumCPU/2)",
            "zentrel WebSocket base URL (default wss://",
            "zentrel project key (no key is embedded in the binary)"}) {
        EXPECT_NE(res.err.find(help), std::string::npos) << help << " missing from:\n" << res.err;
      }
    }
    EXPECT_FALSE(fs::exists(r.ConfigDir()));
    EXPECT_FALSE(fs::exists(r.DataDir()));
  }
}

TEST(Init, FlagsThenEnvironmentFillTheConfiguration) {
  Runner r;
  r.SetEnv("MIREVO_SERVER", "wss://env.test");
  r.SetEnv("MIREVO_PROJECT", "env-project");
  // The arguments mix one and two dashes, and values after "=" and after a space. The relative
  // data directory must end up absolute, under the home directory.
  auto res = r.Run({"init", "-name=studio", "--role", "vault", "--data-dir", "rel/data",
                    "--workers", "3", "--project", "flag-project"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  const std::string data_dir = r.Home() + "/rel/data";
  EXPECT_NE(res.out.find("  data dir:    " + data_dir + "\n"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("  workers:     3 (0 = NumCPU/2 default)\n"), std::string::npos)
      << res.out;
  const std::string cfg = ReadFile(r.ConfigPath());
  const std::regex want(
      "\\{\n  \"device_id\": \"[0-9a-f]{32}\",\n  \"device_name\": \"studio\",\n  \"role\": "
      "\"vault\",\n"
      "  \"data_dir\": \"" +
      data_dir +
      "\",\n  \"workers\": 3,\n  \"server\": \"wss://env.test\",\n"
      "  \"project\": \"flag-project\"\n\\}");
  EXPECT_TRUE(std::regex_match(cfg, want)) << cfg;
  EXPECT_TRUE(fs::exists(data_dir + "/index.db"));
}

TEST(Init, MalformedConfigurationIsReportedAndNeverRewritten) {
  Runner r;
  // The text stops after a comma and the object is never closed, so parsing must fail.
  const std::string bad = "{\"device_id\": \"abc\",";
  r.dir().Write("config/mirevo-runner/config.json", bad);
  // init is among the commands because it must not take a broken file for a missing one and write
  // a new one over it.
  for (const auto& args :
       {std::vector<std::string>{"init"}, {"roots", "list"}, {"config", "inbox", "x"}}) {
    SCOPED_TRACE(args[0]);
    auto res = r.Run(args);
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_TRUE(res.err.starts_with("error: parsing " + r.ConfigPath() + ": ")) << res.err;
    EXPECT_EQ(ReadFile(r.ConfigPath()), bad);
  }
  EXPECT_FALSE(fs::exists(r.DataDir()));
}

}  // namespace
}  // namespace mirevo::e2e
