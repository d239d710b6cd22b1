// `status` run as a user runs it: the roots from the index, the cloud section against the local
// stand-in backend on 127.0.0.1 (or none at all with --offline), and the watcher's stored state.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "devcloud/server.h"
#include "e2e/runner.h"
#include "index/db.h"
#include "index/state_keys.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.SetEnv("TZ", "UTC0");
    auto res = r_.Run({"init", "--name", "e2e-box"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
  }

  // A paired runner on a fresh stand-in backend, reached through the environment.
  void Pair() {
    auto s = devcloud::Server::Start({});
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    server_->backend().UpdateSettings([](devcloud::Settings& st) { st.seq = 7; });
    paired_ = server_->backend().AddRunner(devcloud::Runner{});
    r_.dir().Write("config/mirevo-runner/runner.token", paired_.token + "\n");
    r_.SetEnv("MIREVO_SERVER", server_->Url());
    r_.SetEnv("MIREVO_PROJECT", "proj");
  }

  void AddScannedRoot(const std::string& name) {
    r_.dir().Write("home/" + name + "/a.jpg", "jpeg bytes");
    r_.dir().Write("home/" + name + "/b.txt", "text");
    ASSERT_EQ(r_.Run({"roots", "add", r_.Home() + "/" + name}).exit_code, 0);
    auto res = r_.Run({"scan"});
    ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  }

  // Stores `value` under the watcher's key, as the watch command does.
  void StoreWatchStatus(const std::string& value) {
    const auto ctx = base::Context::Background();
    auto db = index::Open(ctx, r_.DataDir());
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->SetState(ctx, index::kStateWatchStatus, value));
  }

  Runner r_;
  std::unique_ptr<devcloud::Server> server_;
  devcloud::Backend::Approval paired_;
};

TEST_F(Status, OfflineMakesNoConnectionAndSaysTheServerIsUnknown) {
  Pair();
  AddScannedRoot("photos");
  const std::uint64_t before = server_->backend().Version();

  auto res = r_.Run({"status", "--offline"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(server_->backend().Version(), before) << "no connection, no frame";
  EXPECT_TRUE(server_->backend().Frames().empty());

  EXPECT_THAT(res.out,
              HasSubstr(r_.Home() + "/photos\n  files: 2 (14 B), missing: 0, last scan: "));
  EXPECT_THAT(res.out,
              HasSubstr("total: 2 files (14 B), 0 missing\ncloud\n  paired: yes\n  server: " +
                        server_->Url() + "\n  project: proj\n  role: both\n"));
  EXPECT_THAT(res.out, HasSubstr("  last hello: never\n"
                                 "  diary seq: 0 local (server unknown: offline)\n"
                                 "  pending announce: 2 hashes to add, 0 to report lost\n"));
  EXPECT_TRUE(res.out.ends_with("  offline: --offline (local state only)\n")) << res.out;
  EXPECT_THAT(res.out, Not(HasSubstr("\nwatch\n"))) << "no watcher state stored";

  // Without the flag the backend is asked.
  res = r_.Run({"status"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_GT(server_->backend().Version(), before);
  EXPECT_THAT(res.out, HasSubstr("  runner id: " + paired_.runner_id + "\n"));
  EXPECT_THAT(res.out, HasSubstr("  diary seq: 0 local / 7 server\n"));
  EXPECT_THAT(res.out, HasSubstr("  library: "));
  EXPECT_THAT(res.out, Not(HasSubstr("offline")));
}

// The reason the live check failed is backend text: shown without the runner token or signed
// query strings, as one line, and cut when long, in the text and the JSON form alike.
TEST_F(Status, TheOfflineReasonFromTheBackendIsRedactedOneLineAndCapped) {
  Pair();
  devcloud::Rule rule;
  rule.plugin = "runner";
  rule.action = "hello";
  rule.times = 0;
  rule.error = "unavailable for " + paired_.token + " see https://h/x?sig=abc\x1b[2J\r\n" +
               "  state: running (pid 1, last update never)\n" + std::string(64 << 10, 'z');
  server_->backend().AddRule(rule);

  auto res = r_.Run({"status"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_THAT(res.out, Not(HasSubstr(paired_.token)));
  EXPECT_THAT(res.out, Not(HasSubstr("sig=abc")));
  EXPECT_THAT(res.out, Not(HasSubstr("\x1b"))) << "no raw escape reaches the terminal";
  EXPECT_THAT(res.out, Not(HasSubstr("\n  state: running")));
  EXPECT_THAT(res.out, HasSubstr("unavailable for [redacted] see https://h/x?[redacted]"));
  const std::size_t at = res.out.find("  offline: ");
  ASSERT_NE(at, std::string::npos) << res.out;
  const std::string line = res.out.substr(at, res.out.find('\n', at) - at);
  EXPECT_THAT(line, HasSubstr(" bytes cut) (local state only)"));
  EXPECT_LT(line.size(), 5u << 10);

  res = r_.Run({"status", "--json"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  const std::string reason = nlohmann::json::parse(res.out)["cloud"].value("offline_reason", "");
  EXPECT_THAT(reason, HasSubstr("unavailable for [redacted] see https://h/x?[redacted]"));
  EXPECT_THAT(reason, Not(HasSubstr(paired_.token)));
  EXPECT_THAT(reason, Not(HasSubstr("sig=abc")));
  EXPECT_THAT(reason, HasSubstr(" bytes cut)"));
  EXPECT_TRUE(std::ranges::none_of(reason, [](char c) {
    return static_cast<unsigned char>(c) < 0x20;
  })) << reason;
}

TEST_F(Status, JSONWithoutRootsHasNullRootsAndZeroTotals) {
  auto res = r_.Run({"status", "--json", "--offline"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  const auto j = nlohmann::ordered_json::parse(res.out);
  EXPECT_TRUE(j["roots"].is_null()) << res.out;
  EXPECT_EQ(j["total_files"], 0);
  EXPECT_EQ(j["total_bytes"], 0);
  EXPECT_EQ(j["total_missing"], 0);
  EXPECT_EQ(j["cloud"]["paired"], false);
  EXPECT_EQ(j["cloud"]["offline"], true);
  EXPECT_EQ(j["cloud"]["offline_reason"], "--offline");
  EXPECT_FALSE(j.contains("watch"));
  EXPECT_THAT(res.out, HasSubstr("{\n  \"roots\": null,\n  \"total_files\": 0,"));

  // Not paired: the backend is not asked even without --offline.
  res = r_.Run({"status", "--json"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(nlohmann::json::parse(res.out)["cloud"]["offline_reason"], "not paired");
}

TEST_F(Status, ABackendThatNeverAnswersMakesTheSectionOfflineInsteadOfHanging) {
  // Accepts connections (the kernel completes them) and never reads or writes a byte.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  r_.SetEnv("MIREVO_SERVER", fmt::format("ws://127.0.0.1:{}", ntohs(addr.sin_port)));
  r_.SetEnv("MIREVO_PROJECT", "proj");
  r_.dir().Write("config/mirevo-runner/runner.token", "tok\n");

  auto res = r_.Run({"status", "--json"});
  ::close(fd);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  const auto cloud = nlohmann::json::parse(res.out)["cloud"];
  EXPECT_EQ(cloud["paired"], true);
  EXPECT_EQ(cloud["offline"], true);
  const std::string reason = cloud.value("offline_reason", "");
  EXPECT_NE(reason, "");
  EXPECT_NE(reason, "not paired");
  EXPECT_NE(reason, "--offline");
  EXPECT_FALSE(cloud.contains("capacity"));
}

TEST_F(Status, ShowsTheStoredWatcherStateWithARootOnAMissingDrive) {
  AddScannedRoot("photos");
  AddScannedRoot("usb");
  fs::rename(r_.Home() + "/usb", r_.Home() + "/usb-unplugged");
  StoreWatchStatus(fmt::format(
      R"({{"state":"running","pid":4242,"started_at":1699999000,"updated_at":1700000000,)"
      R"("backend":"inotify","mode":"full","unavailable_roots":[{{"root":"{}","error":"no )"
      R"(such file or directory"}}],"last_batch_at":1700000060,"cloud_error":"dial: refused"}})",
      r_.Home() + "/usb"));

  auto res = r_.Run({"status", "--offline"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  // The unplugged root keeps its rows: listed with its files, none missing.
  EXPECT_THAT(res.out, HasSubstr(r_.Home() + "/usb\n  files: 2 (14 B), missing: 0, last scan: "));
  EXPECT_TRUE(
      res.out.ends_with("watch\n"
                        // Stored as running, but no process holds the watch lock.
                        "  state: not running (2023-11-14T22:13:20Z)\n"
                        "  coverage: full via inotify\n"
                        "  root unavailable: " +
                        r_.Home() +
                        "/usb (no such file or directory) — nothing marked missing\n"
                        "  last batch: 2023-11-14T22:14:20Z\n"
                        "  cloud: dial: refused (will retry)\n"))
      << res.out;

  res = r_.Run({"status", "--offline", "--json"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  const auto watch = nlohmann::json::parse(res.out)["watch"];
  EXPECT_EQ(watch["pid"], 4242);
  EXPECT_EQ(watch["unavailable_roots"][0]["root"], r_.Home() + "/usb");

  StoreWatchStatus(R"({"state":"stopped","updated_at":1700000000,"backend":"inotify"})");
  res = r_.Run({"status", "--offline"});
  EXPECT_TRUE(
      res.out.ends_with("watch\n  state: stopped (2023-11-14T22:13:20Z)\n"
                        "  coverage: full via inotify\n"))
      << res.out;

  // A state that cannot be read is left out, not an error.
  for (const std::string bad : {"", "not json", R"({"state":7})", "[]"}) {
    StoreWatchStatus(bad);
    res = r_.Run({"status", "--offline"});
    EXPECT_EQ(res.exit_code, 0) << bad << ": " << res.err;
    EXPECT_THAT(res.out, Not(HasSubstr("\nwatch\n"))) << bad;
  }
}

TEST_F(Status, ReadsWhileAnotherProcessHoldsTheLock) {
  AddScannedRoot("photos");
  // A live process (this test) holds the runner lock as a watcher would.
  r_.dir().Write("data/mirevo-runner/runner.lock", fmt::format("{} watch\n", ::getpid()));
  auto res = r_.Run({"status", "--offline"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_THAT(res.out, HasSubstr("total: 2 files (14 B), 0 missing\n"));
  EXPECT_EQ(testing::ReadFile(r_.DataDir() + "/runner.lock"),
            fmt::format("{} watch\n", ::getpid()));
}

// A stored "running" is shown as running only while that very watcher holds the lock: a live
// process holding it for another command, or another watcher that has not stored its own state
// yet, means the stored one is gone.
TEST_F(Status, AStoredRunningWatcherIsShownRunningOnlyWhileItHoldsTheLock) {
  const std::int64_t live = ::getpid();  // this test: a live process
  struct Case {
    std::int64_t stored_pid;
    std::string lock;
    std::string want_text, want_json;
  };
  const std::vector<Case> cases = {
      {live, fmt::format("{} watch\n", live), "running (pid", "running"},
      {live, fmt::format("{} scan\n", live), "not running (", "stopped"},
      {4242, fmt::format("{} watch\n", live), "not running (", "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock + " stored pid " + std::to_string(c.stored_pid));
    StoreWatchStatus(
        fmt::format(R"({{"state":"running","pid":{},"updated_at":1700000000,"backend":"inotify"}})",
                    c.stored_pid));
    r_.dir().Write("data/mirevo-runner/runner.lock", c.lock);
    auto res = r_.Run({"status", "--offline"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    EXPECT_THAT(res.out, HasSubstr("  state: " + c.want_text)) << res.out;
    res = r_.Run({"status", "--offline", "--json"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(nlohmann::json::parse(res.out)["watch"].value("state", ""), c.want_json);
  }
}

// A FIFO in the lock's place (or any file that is not a small regular one) cannot make the
// reader hang: the lock cannot be read, so the stored state is shown as it is. `scan`, which
// takes the lock, reports an error instead of waiting. Run under `timeout`: a hang is exit 124.
TEST_F(Status, AFIFOInPlaceOfTheLockNeitherHangsStatusNorScan) {
  StoreWatchStatus(R"({"state":"running","pid":4242,"updated_at":1700000000,"backend":"inotify"})");
  ASSERT_EQ(::mkfifo((r_.DataDir() + "/runner.lock").c_str(), 0600), 0);
  r_.SetWrapper({"/usr/bin/timeout", "-s", "KILL", "20"});
  auto res = r_.Run({"status", "--offline"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_THAT(res.out, HasSubstr("  state: running (pid 4242, last update "));
  res = r_.Run({"scan"});
  EXPECT_EQ(res.exit_code, 1) << res.out << res.err;
  EXPECT_THAT(res.err, HasSubstr("is not a regular file")) << res.err;
}

TEST_F(Status, FlagsServiceAndFailures) {
  auto res = r_.Run({"status", "--service"});
  EXPECT_EQ(res.exit_code, 2);
  EXPECT_EQ(res.err, "error: status --service: not available in this build\n");
  EXPECT_EQ(res.out, "");

  res = r_.Run({"status", "--bogus"});
  EXPECT_EQ(res.exit_code, 2);
  EXPECT_THAT(res.err, HasSubstr("flag provided but not defined: -bogus"));

  // An unreadable token: the report is not printed.
  fs::create_directories(r_.ConfigDir() + "/runner.token");
  res = r_.Run({"status", "--offline"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_TRUE(res.err.starts_with("error: ")) << res.err;
  EXPECT_EQ(res.out, "");

  Runner fresh;
  res = fresh.Run({"status", "--offline"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_THAT(res.err, HasSubstr("not initialized"));
  EXPECT_EQ(res.out, "");
}

}  // namespace
}  // namespace mirevo::e2e
