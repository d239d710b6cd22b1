// `pair` run as a user runs it, against the local stand-in backend on 127.0.0.1.

#include <signal.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/server.h"
#include "e2e/runner.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test calls Start before anything else: server_ is null until then, and Claims reads through
// it. Start also runs init, which `pair` needs before it will work.
class Pair : public ::testing::Test {
 protected:
  // With auto_approve true a pairing goes through without anyone acting; with false the claim
  // stays pending, which keeps the command waiting.
  void Start(bool auto_approve) {
    devcloud::ServerOptions opts;
    opts.backend.settings.auto_approve = auto_approve;
    auto s = devcloud::Server::Start(std::move(opts));
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    auto init = r_.Run({"init", "--name", "e2e-box"});
    ASSERT_EQ(init.exit_code, 0) << init.err;
  }
  std::string TokenPath() const { return r_.ConfigDir() + "/runner.token"; }
  // Counts the claim requests the backend has recorded so far. The closing quote in the search
  // text keeps out longer action names that begin the same way.
  std::size_t Claims() const {
    std::size_t n = 0;
    for (auto& f : server_->backend().Frames())
      n += f.bytes.find(":runner:pairClaim\"") != std::string::npos;
    return n;
  }

  Runner r_;
  std::unique_ptr<devcloud::Server> server_;
};

TEST_F(Pair, PrintsTheCodeStoresTheTokenAndWritesTheResult) {
  Start(true);
  auto res =
      r_.Run({"pair", "--server", server_->Url(), "--project", "proj", "--role", "processor"});
  ASSERT_EQ(res.exit_code, 0) << res.err;

  const auto pairings = server_->backend().Pairings();
  ASSERT_EQ(pairings.size(), 1u);
  // All of standard error must match, in this order. The code is taken from the backend's own
  // record, so the printed one is proven to be the one the backend holds. The unit pattern accepts
  // "B", "KB" and "KiB" alike, since the figures come from the real disk.
  const std::regex progress("pairing code: " + pairings[0].code +
                            "\napprove it in the Mirevo web app under Settings → Runners "
                            "\\(Configurações → Runners\\); valid until "
                            "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"
                            "disk measured at " +
                            r_.DataDir() +
                            ": [0-9.]+ [KMGT]?i?B free of [0-9.]+ [KMGT]?i?B\n"
                            "waiting for approval \\(Ctrl\\+C to stop\\)…\n"
                            "paired; token stored at " +
                            TokenPath() + "\n");
  EXPECT_TRUE(std::regex_match(res.err, progress)) << res.err;

  // An ordered_json keeps the members as printed; the plain json type would sort them and hide a
  // change of order from the key check below.
  const auto out = nlohmann::ordered_json::parse(res.out);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "disk", "paired", "project", "role",
                                            "runner_id", "server"}));
  EXPECT_EQ(out["paired"], true);
  EXPECT_EQ(out["project"], "proj");
  EXPECT_EQ(out["role"], "processor");
  EXPECT_EQ(out["server"], server_->Url());
  EXPECT_EQ(out["runner_id"], pairings[0].runner_id);
  EXPECT_EQ(out["device_id"], pairings[0].device_id);
  EXPECT_EQ(out["disk"]["path"], r_.DataDir());
  // The figures depend on the machine: capacity need only be positive, and free space only an
  // integer, as a full disk may report 0.
  EXPECT_GT(out["disk"]["capacity_bytes"].get<std::int64_t>(), 0);
  EXPECT_TRUE(out["disk"]["free_bytes"].is_number_integer());

  // The file must hold the very token the backend has for this runner, plus a line feed.
  EXPECT_EQ(testing::ReadFile(TokenPath()), server_->backend().Runners().at(0).token + "\n");
  EXPECT_EQ(testing::PermBits(TokenPath()), 0600u);
  const auto cfg = nlohmann::json::parse(testing::ReadFile(r_.ConfigPath()));
  EXPECT_EQ(cfg["server"], server_->Url());
  EXPECT_EQ(cfg["project"], "proj");
  // Start ran init without a role, so "processor" can only have been written by `pair`.
  EXPECT_EQ(cfg["role"], "processor");
}

TEST_F(Pair, CtrlCWhileWaitingStopsWithoutAToken) {
  Start(false);
  // Carries the process id from the start callback of Run to the thread, which blocks in get()
  // until the command is running. The lambda is mutable because get() changes the future it owns.
  std::promise<pid_t> pid;
  std::jthread interrupter([&, started = pid.get_future()]() mutable {
    const pid_t p = started.get();
    // The code is out and the first claim was answered "pending": the command is waiting.
    if (server_->backend().WaitFor([&](const devcloud::Backend&) { return Claims() >= 1; }, 60s)) {
      kill(p, SIGINT);
    } else {
      // No claim came within 60 seconds. Killing the command lets Run return, so the test fails on
      // its checks instead of hanging.
      kill(p, SIGKILL);
    }
  });
  auto res = r_.Run({"pair", "--server", server_->Url(), "--project", "proj"}, "",
                    [&](pid_t p) { pid.set_value(p); });
  interrupter.join();
  EXPECT_EQ(res.exit_code, 1) << res.err;
  // Only the end is compared, because the lines before it hold a code, a time and disk figures
  // that vary.
  EXPECT_TRUE(
      res.err.ends_with("waiting for approval (Ctrl+C to stop)…\n"
                        "error: pairing interrupted; nothing was changed on the server\n"))
      << res.err;
  EXPECT_EQ(res.out, "");
  EXPECT_FALSE(fs::exists(TokenPath()));
  // The pairing was opened on the backend, so at(0) finds it, but it must not have been claimed.
  EXPECT_FALSE(server_->backend().Pairings().at(0).claimed);
  // The endpoint stays stored for the next attempt.
  const auto cfg = nlohmann::json::parse(testing::ReadFile(r_.ConfigPath()));
  EXPECT_EQ(cfg["server"], server_->Url());
  EXPECT_EQ(cfg["project"], "proj");
}

TEST_F(Pair, BadRoleAndBadFlagsFailBeforeAnyNetworkActivity) {
  Start(true);
  const std::string before = testing::ReadFile(r_.ConfigPath());
  // The server is running and reachable, so the empty frame and connection lists below show that
  // the role was refused before connecting.
  auto res = r_.Run({"pair", "--server", server_->Url(), "--project", "proj", "--role", "admin"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err, "error: invalid role \"admin\" (accepted: vault, processor, both)\n");
  EXPECT_EQ(res.out, "");

  // "soon" is stopped by the flag parser, hence exit code 2 where the bad role gave 1.
  res = r_.Run({"pair", "--timeout", "soon"});
  EXPECT_EQ(res.exit_code, 2);
  EXPECT_TRUE(res.err.starts_with("invalid value \"soon\" for flag -timeout")) << res.err;

  EXPECT_TRUE(server_->backend().Frames().empty());
  EXPECT_TRUE(server_->backend().Connections().empty());
  EXPECT_EQ(testing::ReadFile(r_.ConfigPath()), before);
  EXPECT_FALSE(fs::exists(TokenPath()));
}

// Stays outside the fixture because Start would run init, and this case needs a home without a
// configuration.
TEST(PairUninitialized, FailsWithTheConfigurationError) {
  Runner r;
  auto res = r.Run({"pair", "--project", "p"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_TRUE(res.err.starts_with("error: not initialized: run `mirevo-runner init` first"))
      << res.err;
}

}  // namespace
}  // namespace mirevo::e2e
