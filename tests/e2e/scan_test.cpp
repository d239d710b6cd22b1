#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "e2e/runner.h"
#include "index/db.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto res = r_.Run({"init"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
  }
  std::string home(const std::string& rel) const { return r_.Home() + "/" + rel; }
  // Writes a file last modified an hour ago: settled, so a rescan may trust its size and time.
  void write(const std::string& rel, std::string_view content) {
    const std::string p = r_.dir().Write("home/" + rel, content);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  void addRoot(const std::string& rel) {
    fs::create_directories(home(rel));
    auto res = r_.Run({"roots", "add", rel});
    ASSERT_EQ(res.exit_code, 0) << res.err;
  }
  std::string lockPath() const { return r_.DataDir() + "/runner.lock"; }

  Runner r_;
};

TEST_F(Scan, TextReportPerRootAndLockReleased) {
  addRoot("photos");
  write("photos/a.jpg", "hello");
  write("photos/trip/b.mov", "0123456789");
  write("photos/Thumbs.db", "x");

  auto res = r_.Run({"scan"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_THAT(res.out, StartsWith("scan " + home("photos") +
                                  ": completed\n"
                                  "  files seen: 2 (15 B)\n"
                                  "  hashed: 2, skipped (unchanged): 0, marked missing: 0\n"
                                  "  elapsed: "));
  EXPECT_THAT(res.out, HasSubstr("s\n  image         1 files         5 B\n"
                                 "  video         1 files        10 B\n"));
  EXPECT_FALSE(fs::exists(lockPath()));

  res = r_.Run({"scan", "--workers", "3"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_THAT(res.out, HasSubstr("  hashed: 0, skipped (unchanged): 2, marked missing: 0\n"));
}

TEST_F(Scan, JSONIsOneObjectForOneRootAndAnArrayForSeveral) {
  addRoot("a");
  write("a/x.pdf", "abc");
  auto res = r_.Run({"scan", "--json"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err, "");
  auto j = base::ParseJSON(res.out);
  ASSERT_TRUE(j) << res.out;
  ASSERT_TRUE(j->is_object());
  EXPECT_EQ((*j)["root"], home("a"));
  EXPECT_EQ((*j)["status"], "completed");
  EXPECT_EQ((*j)["files_seen"], 1);
  EXPECT_EQ((*j)["by_kind"][0]["Kind"], "document");
  EXPECT_EQ(res.out.back(), '\n');

  addRoot("b");  // no files: by_kind is null
  res = r_.Run({"scan", "--json"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err, "");
  j = base::ParseJSON(res.out);
  ASSERT_TRUE(j && j->is_array()) << res.out;
  ASSERT_EQ(j->size(), 2u);
  EXPECT_EQ((*j)[0]["root"], home("a"));
  EXPECT_EQ((*j)[0]["skipped"], 1);
  EXPECT_EQ((*j)[1]["root"], home("b"));
  EXPECT_TRUE((*j)[1]["by_kind"].is_null());

  res = r_.Run({"scan", "--json", "--root", "b"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  j = base::ParseJSON(res.out);
  ASSERT_TRUE(j && j->is_object()) << res.out;
  EXPECT_EQ((*j)["root"], home("b"));
}

TEST_F(Scan, VanishedRootReportsItsErrorAndOthersStillRun) {
  addRoot("gone");
  addRoot("kept");
  write("gone/a.jpg", "hello");
  write("kept/b.jpg", "hello");
  ASSERT_EQ(r_.Run({"scan"}).exit_code, 0);
  fs::remove_all(home("gone"));

  auto res = r_.Run({"scan"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_THAT(res.out,
              StartsWith("root " + home("gone") + " is not readable (stat " + home("gone") +
                         ": No such file or directory) — scan aborted, nothing marked "
                         "missing\nscan " +
                         home("gone") + ": aborted\n"));
  EXPECT_THAT(res.out, HasSubstr("scan " + home("kept") + ": completed\n"));
  EXPECT_THAT(res.out, HasSubstr("image         1 files         5 B\n"));  // gone's row is kept

  // In JSON mode standard output is the JSON document alone; the error goes to standard error.
  res = r_.Run({"scan", "--json"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err, "root " + home("gone") + " is not readable (stat " + home("gone") +
                         ": No such file or directory) — scan aborted, nothing marked missing\n");
  auto j = base::ParseJSON(res.out);
  ASSERT_TRUE(j && j->is_array()) << res.out;
  EXPECT_EQ((*j)[0]["status"], "aborted");
  EXPECT_EQ((*j)[1]["status"], "completed");
}

TEST_F(Scan, RootSelectionAndUsageErrors) {
  fs::create_directories(home("unregistered"));
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"scan"}, 1, "error: no roots configured — use `roots add <path>`\n"},
      {{"scan", "--root", "unregistered"},
       1,
       "error: " + home("unregistered") + " is not a registered root\n"},
      {{"scan", "--root", "nope"},
       1,
       "error: resolving nope: lstat " + home("nope") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto res = r_.Run(c.args);
    EXPECT_EQ(res.exit_code, c.exit_code);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, c.err);
  }
  auto res = r_.Run({"scan", "--bogus"});
  EXPECT_EQ(res.exit_code, 2);
  EXPECT_THAT(res.err, HasSubstr("-workers"));
  EXPECT_EQ(r_.Run({"estimate", "--json=maybe"}).exit_code, 2);
  EXPECT_FALSE(fs::exists(lockPath()));
}

TEST(ScanUninitialized, FailsWithNotInitialized) {
  Runner r;
  for (const char* cmd : {"scan", "estimate"}) {
    auto res = r.Run({cmd});
    EXPECT_EQ(res.exit_code, 1) << cmd;
    EXPECT_THAT(res.err, StartsWith("error: ")) << cmd;
  }
}

TEST_F(Scan, StaleLockOfADeadProcessIsBroken) {
  addRoot("a");
  r_.dir().Write("data/mirevo-runner/runner.lock", "999999999 watch\n");  // no such process
  auto res = r_.Run({"scan"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_FALSE(fs::exists(lockPath()));
}

// Watches the data directory for the lock file being written.
class LockFileWatch {
 public:
  LockFileWatch(const std::string& dir) : dir_(dir), fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0 &&
        ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockFileWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFileWatch(const LockFileWatch&) = delete;
  LockFileWatch& operator=(const LockFileWatch&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The PID in the lock file once it names a "scan"; 0 when that has not happened within
  // `limit` (a bound for a broken run only: the wait ends at the first change of the file).
  pid_t WaitForScan(std::chrono::seconds limit) {
    const base::RealClock clock;
    const auto deadline = clock.Monotonic() + limit;
    for (;;) {
      std::error_code ec;
      const std::string path = dir_ + "/runner.lock";
      if (fs::exists(path, ec)) {
        const std::string content = testing::ReadFile(path);
        if (content.ends_with(" scan\n")) return static_cast<pid_t>(std::stoi(content));
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Monotonic());
      if (left.count() <= 0) return 0;
      pollfd pfd{fd_, POLLIN, 0};
      const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return 0;
      if (n > 0) {
        alignas(inotify_event) char buf[4096];
        (void)!::read(fd_, buf, sizeof buf);  // drained only: the file itself is read above
      }
    }
  }

 private:
  std::string dir_;
  int fd_;
};

// Runs a function when the scope ends, however it ends.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

// Two scans of one data directory at once: the second is refused while the first, holding
// the lock, is kept waiting on the index; the first then completes.
TEST_F(Scan, SecondConcurrentScanIsRefusedWhileTheFirstCompletes) {
  addRoot("a");
  write("a/x.jpg", "hello");
  LockFileWatch watch(r_.DataDir());
  ASSERT_TRUE(watch.ok()) << "inotify: " << std::strerror(errno);

  // Hold the index's write lock so the first scan stops at its first write, lock in hand.
  // It waits there for the index's busy timeout of 5 s, which only has to outlast the time
  // this test takes to notice the lock file and freeze the scan.
  const auto ctx = base::Context::Background();
  auto db = index::Open(ctx, r_.DataDir());
  ASSERT_TRUE(db) << db.error().Text();
  std::promise<void> locked, release;
  std::thread holder([&] {
    (void)(*db)->tx(ctx, [&](index::Tx&) -> base::Status {
      locked.set_value();
      release.get_future().wait();
      return base::Fail("rolled back on purpose");
    });
  });
  locked.get_future().wait();

  std::future<RunResult> first = std::async(std::launch::async, [&] { return r_.Run({"scan"}); });

  // Declared after `first`, so that it runs before `first` waits for the scan to end: every
  // way out of this test, a failed assertion included, resumes the scan and lets the index go.
  pid_t stopped = 0;
  bool released = false;
  const auto unblock = [&] {
    if (stopped != 0) ::kill(std::exchange(stopped, 0), SIGCONT);
    if (!std::exchange(released, true)) release.set_value();
    if (holder.joinable()) holder.join();
  };
  OnExit on_exit{unblock};

  // The first scan holds the runner lock once its pid is in the lock file.
  const pid_t pid = watch.WaitForScan(std::chrono::seconds(120));
  ASSERT_NE(pid, 0) << "the first scan never took the lock";
  // Freeze it, so that it keeps the lock however fast the rest of its scan would be.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  stopped = pid;
  released = true;
  release.set_value();
  holder.join();

  auto second = r_.Run({"scan"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "error: another mirevo-runner is using this index (scan, pid " +
                            std::to_string(pid) + "); stop it first (lock file: " + lockPath() +
                            ")\n");

  unblock();
  RunResult done = first.get();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_THAT(done.out, StartsWith("scan " + home("a") + ": completed\n"));
  EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(Scan, EstimateCountsImagesAndVideosAgainstAllLocalBytes) {
  addRoot("docs");
  write("docs/big.pdf", std::string(10 * 1024 * 1024, 'x'));
  ASSERT_EQ(r_.Run({"scan"}).exit_code, 0);
  auto res = r_.Run({"estimate"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out,
            "cloud footprint estimate\n"
            "  eligible items (image+video): 0\n"
            "  per item: 28.0 KiB (thumbnail 25.0 KiB + vector 1.5 KiB + metadata 1.5 KiB)\n"
            "  estimated cloud size: 0 B\n"
            "  local originals: 10.0 MiB\n"
            "  reduction: 0.00% of local size (10485760x smaller)\n");

  write("docs/a.jpg", "hello");
  write("docs/b.mp4", "hello");
  ASSERT_EQ(r_.Run({"scan"}).exit_code, 0);
  res = r_.Run({"estimate", "--json"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  auto j = base::ParseJSON(res.out);
  ASSERT_TRUE(j) << res.out;
  EXPECT_THAT(base::DumpJSON(*j, -1),
              StartsWith(R"({"eligible_items":2,"per_item_bytes":28672,"cloud_bytes":57344,)"
                         R"("local_bytes":10485770,"reduction_percent":0.54687)"));
}

}  // namespace
}  // namespace mirevo::e2e
