// Interrupt and termination signals stop the long commands cleanly: the work ends through its
// own cancellation, the runner lock is released and nothing is left half-recorded.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "devcloud/server.h"
#include "e2e/runner.h"
#include "index/db.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class Interrupt : public ::testing::TestWithParam<int> {
 protected:
  std::string LockPath() const { return r_.DataDir() + "/runner.lock"; }
  std::unique_ptr<index::DB> Index() {
    auto db = index::Open(base::Context::Background(), r_.DataDir());
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : nullptr;
  }

  Runner r_;
};

// Far more bytes to hash than a scan gets through before its first progress line (one second
// in), without using the disk: sparse files read as zeros.
void writeSparseFiles(const std::string& dir, int count, std::uintmax_t size) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const std::string path = fmt::format("{}/{:04}.bin", dir, i);
    { std::ofstream(path, std::ios::binary); }
    fs::resize_file(path, size);
  }
}

TEST_P(Interrupt, ScanAbortsMarksNothingMissingFinishesItsRowAndReleasesTheLock) {
  const int sig = GetParam();
  ASSERT_EQ(r_.Run({"init"}).exit_code, 0);
  const std::string root = r_.Home() + "/tree";
  const std::string other = r_.Home() + "/other";
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    r_.dir().Write(std::string("home/tree/") + name, name);
  r_.dir().Write("home/other/d.txt", "d");
  ASSERT_EQ(r_.Run({"roots", "add", root}).exit_code, 0);
  ASSERT_EQ(r_.Run({"roots", "add", other}).exit_code, 0);
  auto res = r_.Run({"scan"});
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;

  // A complete scan would now mark b.txt missing.
  fs::remove(root + "/b.txt");
  // Small enough that the file being hashed when the signal comes is soon done: the scan
  // stops between files.
  writeSparseFiles(root + "/big", 1000, std::uintmax_t{32} << 20);

  pid_t pid = -1;
  bool sent = false;
  res = r_.Run(
      {"scan", "--workers", "2"}, "", [&](pid_t p) { pid = p; },
      [&](const std::string& err) {
        // The first progress line: the scan is hashing the sparse files.
        if (!sent && err.find(" elapsed\n") != std::string::npos) {
          sent = ::kill(pid, sig) == 0;
        }
      });
  ASSERT_TRUE(sent) << res.out << res.err;
  EXPECT_EQ(res.exit_code, 1) << res.out << res.err;
  EXPECT_THAT(res.out, HasSubstr("scan of " + root +
                                 " interrupted (context canceled) — aborted, nothing marked "
                                 "missing\nscan " +
                                 root + ": aborted\n"));
  EXPECT_THAT(res.out, HasSubstr(", marked missing: 0\n"));
  EXPECT_THAT(res.out, ::testing::Not(HasSubstr("scan " + other))) << "no further root started";
  EXPECT_FALSE(fs::exists(LockPath())) << "lock released";

  auto db = Index();
  ASSERT_TRUE(db);
  const auto ctx = base::Context::Background();
  EXPECT_EQ(db->QueryInt(ctx, "SELECT COUNT(*) FROM scans WHERE status = 'running'"), 0);
  EXPECT_EQ(db->QueryInt(ctx, "SELECT COUNT(*) FROM scans WHERE status = 'aborted'"), 1);
  EXPECT_EQ(db->QueryInt(ctx, "SELECT COUNT(*) FROM scans WHERE finished_at IS NULL"), 0);
  EXPECT_EQ(db->QueryInt(ctx, "SELECT COUNT(*) FROM files WHERE missing_since_ns IS NOT NULL"), 0)
      << "nothing marked missing";
}

TEST_P(Interrupt, SyncWaitingForTheBackendStopsAndReleasesTheLock) {
  const int sig = GetParam();
  auto server = devcloud::Server::Start({});
  ASSERT_TRUE(server.has_value()) << server.error();
  devcloud::Backend& backend = (*server)->backend();
  ASSERT_EQ(r_.Run({"init"}).exit_code, 0);
  const auto paired = backend.AddRunner(devcloud::Runner{});
  r_.dir().Write("config/mirevo-runner/runner.token", paired.token + "\n");
  r_.SetEnv("MIREVO_SERVER", (*server)->Url());
  r_.SetEnv("MIREVO_PROJECT", "proj");
  // The backend takes the hello and never answers it.
  devcloud::Rule hang;
  hang.plugin = "runner";
  hang.action = "hello";
  hang.times = 0;
  hang.withhold = true;
  backend.AddRule(hang);

  std::promise<pid_t> pid;
  std::jthread interrupter([&, started = pid.get_future()]() mutable {
    const pid_t p = started.get();
    const bool waiting = backend.WaitFor(
        [](const devcloud::Backend& b) {
          for (const auto& f : b.Frames())
            if (f.bytes.find(":runner:hello\"") != std::string::npos) return true;
          return false;
        },
        60s);
    ::kill(p, waiting ? sig : SIGKILL);
  });
  auto res = r_.Run({"sync"}, "", [&](pid_t p) { pid.set_value(p); });
  interrupter.join();
  EXPECT_EQ(res.exit_code, 1) << res.err;
  EXPECT_THAT(res.err, HasSubstr("context canceled")) << res.err;
  EXPECT_FALSE(fs::exists(LockPath())) << "lock released";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGINT ? std::string("SIGINT")
                                                       : std::string("SIGTERM");
                         });

}  // namespace
}  // namespace mirevo::e2e
