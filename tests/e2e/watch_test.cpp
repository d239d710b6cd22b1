// `watch` run as a user runs it, against the local stand-in backend on 127.0.0.1: changes in a
// root are committed and announced, the backend going away and coming back, a revoked token, a
// second watcher, Ctrl+C, a root whose drive is missing, and a push served on the first
// connection. Waits are on conditions with a deadline, never on the passing of time.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "devcloud/blobs.h"
#include "devcloud/pushes.h"
#include "devcloud/server.h"
#include "e2e/paired_runner.h"
#include "e2e/runner.h"
#include "index/db.h"
#include "index/state_keys.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Polls `cond` until it holds or `limit` passes; true when it held.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Watch : public PairedRunnerTest {
 protected:
  void TearDown() override {
    if (watching_.joinable()) {
      Interrupt();
      watching_.join();
    }
  }

  std::string LogPath() const { return r_.dir().Sub("state") + "/mirevo-runner/logs/runner.log"; }
  std::string Log() const { return readFile(LogPath()); }
  bool AwaitLog(std::string_view text) {
    const bool ok = eventually([&] { return Log().find(text) != std::string::npos; });
    EXPECT_TRUE(ok) << "never logged: " << text << "\nlog:\n" << Log();
    return ok;
  }

  // Waits until `then` is logged somewhere after `first`.
  bool AwaitLogAfter(std::string_view first, std::string_view then) {
    const bool ok = eventually([&] {
      const std::string log = Log();
      const auto at = log.find(first);
      return at != std::string::npos && log.find(then, at) != std::string::npos;
    });
    EXPECT_TRUE(ok) << "never logged " << then << " after " << first << "\nlog:\n" << Log();
    return ok;
  }

  // Starts `watch` with a short debounce and `extra`, and waits for its start-up line.
  void StartWatch(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"watch", "--debounce", "200ms", "--max-wait", "2s"};
    args.insert(args.end(), extra.begin(), extra.end());
    watching_ = std::jthread([this, args] {
      result_ = r_.Run(args, "", [this](pid_t p) { pid_ = p; });
      done_ = true;
    });
    AwaitLog("watching ");
  }
  void Interrupt() {
    while (pid_ == 0) std::this_thread::yield();
    ::kill(pid_, SIGINT);
  }
  RunResult AwaitExit() {
    EXPECT_TRUE(eventually([&] { return done_.load(); })) << "watch never ended\n" << Log();
    watching_.join();
    return result_;
  }

  // The stored watch status; an empty object when there is none yet.
  nlohmann::json Status() {
    const auto ctx = base::Context::Background();
    auto db = index::Open(ctx, r_.DataDir());
    if (!db) return nlohmann::json::object();
    auto text = (*db)->State(ctx, index::kStateWatchStatus);
    if (!text) return nlohmann::json::object();
    auto j = nlohmann::json::parse(*text, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }
  // The live row of photos/<rel>, when the index has one.
  std::optional<index::File> Row(const std::string& rel) {
    const auto ctx = base::Context::Background();
    auto db = index::Open(ctx, r_.DataDir());
    if (!db) return std::nullopt;
    auto roots = (*db)->ListRoots(ctx);
    if (!roots || roots->empty()) return std::nullopt;
    auto f = (*db)->GetFile(ctx, roots->front().ID, rel);
    if (!f || !*f || (**f).MissingSinceNs) return std::nullopt;
    return **f;
  }
  std::string AwaitRow(const std::string& rel) {
    std::string sha;
    EXPECT_TRUE(eventually([&] {
      auto row = Row(rel);
      if (row) sha = row->SHA256;
      return row.has_value();
    })) << rel
        << " never indexed\n"
        << Log();
    return sha;
  }
  bool AwaitHeld(const std::string& sha, bool held) {
    return backend().WaitFor([&](const devcloud::Backend&) { return Held().contains(sha) == held; },
                             60s);
  }

  void Put(const std::string& rel, const std::string& bytes) {
    r_.dir().Write("home/photos/" + rel, bytes);
  }

  std::jthread watching_;
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> done_{false};
  RunResult result_;
};

TEST_F(Watch, CommitsAnnouncesShowsInStatusAndStopsCleanlyOnCtrlC) {
  StartWatch({"--no-serve"});
  AwaitLog("watch: not serving requests (--no-serve)");
  ASSERT_TRUE(eventually([&] { return Status().value("state", "") == "running"; }));

  // A file copied in: committed, announced, and `status` says so.
  Put("a.jpg", "first photo");
  const std::string sha = AwaitRow("a.jpg");
  EXPECT_TRUE(AwaitHeld(sha, true)) << Log();
  AwaitLog("watch: announced 1 added, 0 lost");
  RunResult st;
  EXPECT_TRUE(eventually([&] {
    st = r_.Run({"status", "--offline"});
    return st.out.find("pending announce: 0 hashes to add, 0 to report lost") != std::string::npos;
  })) << st.out;
  EXPECT_THAT(st.out, HasSubstr("announced: 1 hashes"));
  EXPECT_THAT(st.out, HasSubstr("  state: running (pid "));
  EXPECT_THAT(st.out, HasSubstr("  last batch: "));

  // A folder moved: announced as nothing new, and no file read again (all of it a move).
  Put("trip/b.jpg", "second photo");
  Put("trip/c.jpg", "third photo");
  AwaitRow("trip/c.jpg");
  AwaitLog("watch: announced 2 added, 0 lost");
  fs::rename(r_.Home() + "/photos/trip", r_.Home() + "/photos/trip-2024");
  AwaitLog("watch: batch: 0 entered, 0 left, 0 changed, 2 moved");
  AwaitRow("trip-2024/b.jpg");

  // A deleted file: announced lost.
  fs::remove(r_.Home() + "/photos/a.jpg");
  EXPECT_TRUE(AwaitHeld(sha, false)) << Log();
  AwaitLog("watch: announced 0 added, 1 lost");

  // A second watcher is refused with the lock's message.
  const RunResult second = r_.Run({"watch"});
  EXPECT_EQ(second.exit_code, 4);

  Interrupt();
  const RunResult res = AwaitExit();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr(" watch: stopped\n"));
  EXPECT_THAT(log, HasSubstr("error: another mirevo-runner is using this index (watch, pid "));
  EXPECT_THAT(log, Not(HasSubstr(paired_.token)));
  EXPECT_EQ(Status().value("state", ""), "stopped");
  EXPECT_THAT(r_.Run({"status", "--offline"}).out, HasSubstr("  state: stopped ("));

  // The log is the user's alone.
  struct stat s {};
  ASSERT_EQ(::stat(LogPath().c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(LogPath()).parent_path().c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
}

TEST_F(Watch, KeepsIndexingWhileTheBackendIsGoneAndRecoversWhenItReturns) {
  ASSERT_EQ(r_.Run({"scan"}).exit_code, 0);  // no first full rescan: each file is a batch
  StartWatch({"--no-serve"});
  AwaitLog("watch: pull is off");  // the first pass went through

  // The backend goes away: every call ends its connection without a reply. (A restarted
  // server could not have the same port back while the old connections linger.)
  devcloud::Rule gone;
  gone.times = 0;
  gone.drop = true;
  backend().AddRule(gone);
  Put("offline.jpg", "taken offline");
  const std::string sha = AwaitRow("offline.jpg");  // the index keeps up meanwhile
  // The batch's pass fails and is put off (the back-off sequence itself is tested on a fake
  // clock; here the start's pass may have failed first).
  AwaitLogAfter("watch: batch: 1 entered", "); local index is up to date, retrying in ");
  ASSERT_TRUE(eventually([&] { return !Status().value("cloud_error", "").empty(); }));

  // It comes back.
  backend().ClearRules();
  // The next batch brings the retry forward: hello again, and the backlog goes out.
  Put("back.jpg", "taken later");
  const std::string later = AwaitRow("back.jpg");
  EXPECT_TRUE(AwaitHeld(sha, true)) << Log();
  EXPECT_TRUE(AwaitHeld(later, true)) << Log();
  // The announce that got no reply marked nothing: both go out once it is back.
  AwaitLog("watch: announced 2 added, 0 lost");
  ASSERT_TRUE(eventually([&] {
    const auto st = Status();
    return st.contains("state") && st.value("cloud_error", "").empty();
  })) << Log();
}

// A backend error that echoes the token and a signed address (a buggy or hostile backend):
// neither reaches the log, nor the stored error that `status` shows.
TEST_F(Watch, ABackendErrorCarryingTheTokenIsRedactedInTheLogAndTheStatus) {
  devcloud::Rule echo;
  echo.plugin = "runner";
  echo.action = "announce";
  echo.times = 0;
  echo.error = "unavailable for " + paired_.token + " at https://up.example/b?sig=abc";
  backend().AddRule(echo);
  Put("a.jpg", "something to announce");
  StartWatch({"--no-serve"});
  // (The address's redaction runs to the next white space, so it takes the ");" too.)
  AwaitLog(" local index is up to date, retrying in ");
  ASSERT_TRUE(eventually([&] { return !Status().value("cloud_error", "").empty(); })) << Log();
  EXPECT_THAT(Status().value("cloud_error", ""),
              HasSubstr("unavailable for [redacted] at https://up.example/b?[redacted]"));
  const std::string shown = r_.Run({"status", "--offline"}).out;
  EXPECT_THAT(shown, HasSubstr("unavailable for [redacted] at https://up.example/b?[redacted]"));
  EXPECT_THAT(shown, Not(HasSubstr(paired_.token)));
  const std::string log = Log();
  EXPECT_THAT(log, Not(HasSubstr(paired_.token)));
  EXPECT_THAT(log, Not(HasSubstr("sig=abc")));
}

// Only the lock holder moves the log aside: a refused second watcher leaves the running one's
// log in place, and the next watcher to hold the lock applies the cap.
TEST_F(Watch, ARefusedSecondWatcherLeavesTheLiveLogWhereItIs) {
  StartWatch({"--no-serve"});
  fs::resize_file(LogPath(), (11u << 20));  // over the 10 MiB cap
  EXPECT_EQ(r_.Run({"watch"}).exit_code, 4);
  EXPECT_FALSE(fs::exists(LogPath() + ".1"));
  EXPECT_GT(fs::file_size(LogPath()), 11u << 20);  // the refusal was appended to the same file
  Put("after.jpg", "still logged here");
  AwaitLog("watch: batch: 1 entered");

  Interrupt();
  EXPECT_EQ(AwaitExit().exit_code, 0);
  done_ = false;
  pid_ = 0;
  StartWatch({"--no-serve"});  // its start-up line may be found in the old log still
  EXPECT_TRUE(eventually([&] { return fs::exists(LogPath() + ".1"); }));
  AwaitLog("watching ");
  EXPECT_LT(fs::file_size(LogPath()), 1u << 20);
}

// A watcher killed outright never stores "stopped": `status` sees that no live process holds
// the watch lock and does not claim it is running.
TEST_F(Watch, StatusDoesNotCallAKilledWatcherRunning) {
  StartWatch({"--no-serve"});
  ASSERT_TRUE(eventually([&] { return Status().value("state", "") == "running"; }));
  EXPECT_THAT(r_.Run({"status", "--offline"}).out, HasSubstr("  state: running (pid "));
  while (pid_ == 0) std::this_thread::yield();
  ::kill(pid_, SIGKILL);
  AwaitExit();
  EXPECT_EQ(Status().value("state", ""), "running");  // what was stored stays
  EXPECT_THAT(r_.Run({"status", "--offline"}).out, HasSubstr("  state: not running ("));
  const RunResult j = r_.Run({"status", "--offline", "--json"});
  // JSON keeps to the two documented states.
  EXPECT_EQ(nlohmann::json::parse(j.out)["watch"].value("state", ""), "stopped") << j.out;
}

// Ctrl+C while the batch callback waits on the backend (an announce it never answers): the
// wait ends at once, and the watch stops as after an idle Ctrl+C.
TEST_F(Watch, CtrlCWhileAPassWaitsForTheBackendStopsCleanly) {
  devcloud::Rule hang;
  hang.plugin = "runner";
  hang.action = "announce";
  hang.times = 0;
  hang.withhold = true;
  backend().AddRule(hang);
  Put("a.jpg", "something to announce");
  StartWatch({"--no-serve"});
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : backend().Frames())
      if (f.bytes.find("announce") != std::string::npos) return true;
    return false;
  })) << Log();
  Interrupt();
  const RunResult res = AwaitExit();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_THAT(Log(), HasSubstr(" watch: stopped\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("cloud unavailable")));
  EXPECT_EQ(Status().value("state", ""), "stopped");
}

// Ctrl+C while a step hashes a file far too large to finish (sparse, so it costs no disk): the
// hash is given up at once, nothing is recorded for the file, and the watch stops as usual.
TEST_F(Watch, CtrlCWhileAHugeFileIsHashedStopsWithoutWaitingForItsLastByte) {
  StartWatch({"--no-serve"});
  AwaitLog("watch: pull is off");
  const std::string big = r_.Home() + "/photos/huge.mov";
  { std::ofstream(big, std::ios::binary).put('x'); }
  fs::resize_file(big, std::uintmax_t{1} << 40);  // 1 TiB of holes
  // The watcher has the file open: its hashing is under way.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid_.load()), ec)) {
      if (fs::read_symlink(fd.path(), ec) == big) return true;
    }
    return false;
  })) << Log();
  Interrupt();
  const bool ended = eventually([&] { return done_.load(); });
  if (!ended) ::kill(pid_, SIGKILL);  // rather than wait for the whole terabyte
  ASSERT_TRUE(ended) << "watch never ended\n" << Log();
  const RunResult res = AwaitExit();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_THAT(Log(), HasSubstr(" watch: stopped\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("hashing " + big)));
  EXPECT_EQ(Status().value("state", ""), "stopped");
  EXPECT_FALSE(Row("huge.mov").has_value());
}

// Intervals as long as a duration can be (about 292 years) mean "not in this run": no
// deadline wraps around into the past, so nothing is rescanned or passed over and over.
TEST_F(Watch, TheLongestIntervalsNeverComeDue) {
  fs::create_directories(r_.Home() + "/photos/inbox");
  ASSERT_EQ(r_.Run({"config", "inbox", r_.Home() + "/photos/inbox"}).exit_code, 0);
  StartWatch({"--no-serve", "--rescan-every", "2562047h", "--pull-every", "2562047h", "--max-wait",
              "2562047h"});
  Put("a.jpg", "one photo");
  AwaitRow("a.jpg");
  AwaitLog("watch: announced 1 added, 0 lost");
  Interrupt();
  const RunResult res = AwaitExit();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  const std::string log = Log();
  // One full scan, at start.
  std::size_t scans = 0;
  for (auto at = log.find("; rescanned "); at != std::string::npos;
       at = log.find("; rescanned ", at + 1)) {
    ++scans;
  }
  EXPECT_EQ(scans, 1u) << log;
  EXPECT_THAT(log, HasSubstr(" watch: stopped\n"));
}

TEST_F(Watch, RevokedTokenEndsTheWatchWithExit4) {
  StartWatch();
  AwaitLog("watch: serving requests on ");
  ASSERT_TRUE(backend().Revoke(paired_.token));
  Put("x.jpg", "after revocation");  // the next pass meets the revoked token
  const RunResult res = AwaitExit();
  EXPECT_EQ(res.exit_code, 4);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("error: this machine is no longer linked to the account ("));
  EXPECT_THAT(log, HasSubstr("run `mirevo-runner pair` to link it again; the local index and "
                             "your files were left untouched"));
  EXPECT_EQ(Status().value("state", ""), "stopped");
}

TEST_F(Watch, ServesAPushOnTheFirstConnection) {
  StartWatch();
  const std::string channel = devcloud::PushChannel(paired_.runner_id);
  ASSERT_TRUE(backend().WaitFor(
      [&](const devcloud::Backend& b) {
        for (const auto& c : b.Connections())
          if (c.channels.contains(channel)) return true;
        return false;
      },
      60s))
      << Log();
  // One connection carries the passes and the subscription: the one the handler was set for.
  EXPECT_EQ(backend().Connections().size(), 1u);
  int delivered = 0;
  const std::string id =
      devcloud::PushBlobFetch(backend(), paired_.runner_id,
                              {{"requestId", "req-first"},
                               {"sha256", std::string(64, '0')},
                               {"uploadUrl", server_->HttpUrl() + "/upload/never"}},
                              &delivered);
  ASSERT_EQ(delivered, 1);
  ASSERT_TRUE(backend().WaitFor(
      [&](const devcloud::Backend&) { return !backend().blobs().Answers().empty(); }, 60s))
      << Log();
  const devcloud::BlobAnswer a = backend().blobs().Answers().front();
  EXPECT_EQ(a.request_id, id);
  EXPECT_EQ(a.reason, "not_found");
}

TEST_F(Watch, RootOnAMissingDriveIsCountedListedAndTheOthersAreWatched) {
  fs::create_directories(r_.Home() + "/usb");
  ASSERT_EQ(r_.Run({"roots", "add", "usb"}).exit_code, 0);
  fs::remove(r_.Home() + "/usb");  // the drive is not there when the watch starts
  StartWatch({"--no-serve"});
  AwaitLog("watching 2 root(s) via inotify (");
  ASSERT_TRUE(eventually(
      [&] { return Status().value("unavailable_roots", nlohmann::json::array()).size() == 1; }));
  EXPECT_EQ(Status()["unavailable_roots"][0].value("root", ""), r_.Home() + "/usb");
  EXPECT_THAT(r_.Run({"status", "--offline"}).out,
              HasSubstr(fmt::format("  root unavailable: {}/usb (", r_.Home())));
  Put("still.jpg", "watched");
  AwaitRow("still.jpg");
}

// What the user must fix ends the start with exit code 4, failures with 1, flag errors with 2;
// each says why in the log, or on standard error when the log cannot be opened.
TEST(WatchStart, RefusalsSayWhyWithTheirExitCodes) {
  struct row {
    std::string name;
    std::function<void(Runner&)> setup;
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const auto initialized = [](Runner& r) {
    ASSERT_EQ(r.Run({"init"}).exit_code, 0);
    r.SetEnv("MIREVO_PROJECT", "proj");
    r.SetEnv("MIREVO_SERVER", "ws://127.0.0.1:9");
  };
  const auto paired = [&](Runner& r) {
    initialized(r);
    r.dir().Write("config/mirevo-runner/runner.token", "tok-secret\n");
  };
  const auto with_root = [&](Runner& r) {
    paired(r);
    fs::create_directories(r.Home() + "/photos");
    ASSERT_EQ(r.Run({"roots", "add", "photos"}).exit_code, 0);
  };
  const std::vector<row> rows = {
      {"bad flag", initialized, {"--bogus"}, 2, ""},
      {"not initialized", [](Runner&) {}, {}, 4, "error: not initialized"},
      {"no project",
       [](Runner& r) { ASSERT_EQ(r.Run({"init"}).exit_code, 0); },
       {},
       4,
       "error: no project configured: use `mirevo-runner pair --project <key>` or set "
       "MIREVO_PROJECT\n"},
      {"not paired",
       initialized,
       {},
       4,
       "error: not paired: run `mirevo-runner pair --project proj` first\n"},
      {"no roots", paired, {}, 4, "error: no roots configured — use `roots add <path>`\n"},
      {"max-concurrent",
       with_root,
       {"--max-concurrent", "0"},
       1,
       "error: --max-concurrent must be >= 1\n"},
      {"max-concurrent over the limit",
       with_root,
       {"--max-concurrent", "100000000"},
       1,
       "error: --max-concurrent must be <= 64\n"},
      {"serve-timeout",
       with_root,
       {"--serve-timeout", "0s"},
       1,
       "error: --serve-timeout must be > 0\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Runner runner;
    r.setup(runner);
    std::vector<std::string> args{"watch"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const RunResult res = runner.Run(args);
    EXPECT_EQ(res.exit_code, r.code) << res.err;
    const std::string log = readFile(runner.dir().Sub("state") + "/mirevo-runner/logs/runner.log");
    EXPECT_THAT(log, HasSubstr(r.says));
    EXPECT_THAT(log, Not(HasSubstr("tok-secret")));
  }

  // No log file to be had: a warning, and everything on standard error instead.
  Runner runner;
  runner.SetEnv("XDG_STATE_HOME", runner.dir().Write("blocker", "a file, not a directory"));
  const RunResult res = runner.Run({"watch"});
  EXPECT_EQ(res.exit_code, 4);
  EXPECT_THAT(res.err, ::testing::StartsWith("warning: could not open runner log: "));
  EXPECT_THAT(res.err, HasSubstr("\nerror: not initialized"));
}

}  // namespace
}  // namespace mirevo::e2e
