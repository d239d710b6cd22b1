// The cloud pass of `watch` over scripted backend steps on a fake clock: its back-off, the
// credential rule, pull scheduling, the paused announce, the connection it leaves open or
// closes; the stored status; the texts of a batch.

#include "cli/watch.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/fake_clock.h"
#include "cli/sync.h"
#include "cli/watch_status.h"
#include "cloud/client.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace mirevo::cli {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Log lines kept for the test to read.
class lines final : public base::LogSink {
 public:
  void Line(std::string_view text) override { all.emplace_back(text); }
  std::vector<std::string> Take() { return std::exchange(all, {}); }
  std::vector<std::string> all;
};

// Backend steps answered from per-step scripts (success once a script runs out), with the
// calls recorded in order.
class scriptedOps final : public cloudOps {
 public:
  base::Status Hello(const base::Context&) override { return next("hello"); }
  base::Status Announce(const base::Context&, cloudsync::AnnounceSummary& sum) override {
    if (!announces.empty()) {
      sum = announces.front();
      announces.pop_front();
    }
    return next("announce");
  }
  base::Status Pull(const base::Context&, cloudsync::PullSummary& sum) override {
    if (!pulls.empty()) {
      sum = pulls.front();
      pulls.pop_front();
    }
    return next("pull");
  }
  base::Status Diary(const base::Context&, cloudsync::DiarySummary& sum) override {
    sum = diary;
    return next("diary");
  }
  void CloseConn() override { calls.push_back("close"); }

  std::vector<std::string> Take() { return std::exchange(calls, {}); }

  std::map<std::string, std::deque<base::Status>> script;  // by step name
  std::deque<cloudsync::AnnounceSummary> announces;
  std::deque<cloudsync::PullSummary> pulls;
  cloudsync::DiarySummary diary;
  std::vector<std::string> calls;

 private:
  base::Status next(const std::string& step) {
    calls.push_back(step);
    auto& q = script[step];
    if (q.empty()) return {};
    base::Status st = std::move(q.front());
    q.pop_front();
    return st;
  }
};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

base::Error apiError(std::string message) {
  return base::Error::Typed(message, cloud::APIError{message});
}

class CloudPass : public ::testing::Test {
 protected:
  CloudPass() {
    cloud_.ops = &ops_;
    cloud_.out = &log_;
    cloud_.status = &status_;
    cloud_.clock = &clock_;
    cloud_.keepConn = true;
    cloud_.noPull = true;
  }
  // One pass under a live context; the returned delay, or the error text.
  std::string Pass() {
    auto r = cloud_.pass(ctx_);
    return r ? base::FormatDuration(*r) : "error: " + r.error().Text();
  }

  // A destination for Redactor rules that only redact.
  struct : logfile::Writer {
    base::Result<std::size_t> Write(std::string_view p) override { return p.size(); }
  } nullWriter_;
  base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_;
  scriptedOps ops_;
  lines log_;
  report::WatchStatus status_;
  watchCloud cloud_;
};

TEST_F(CloudPass, FailuresBackOffFrom30sTo15mAndASuccessStartsAfresh) {
  for (int i = 0; i < 8; ++i) ops_.script["hello"].push_back(base::Fail("dial tcp: refused"));
  std::vector<std::string> delays;
  for (int i = 0; i < 8; ++i) delays.push_back(Pass());
  EXPECT_THAT(delays,
              ElementsAre("30s", "1m0s", "2m0s", "4m0s", "8m0s", "15m0s", "15m0s", "15m0s"));
  const auto logged = log_.Take();
  ASSERT_EQ(logged.size(), 8u);
  EXPECT_EQ(logged[0],
            "watch: cloud unavailable (dial tcp: refused); local index is up to date, retrying "
            "in 30s");
  EXPECT_EQ(status_.CloudError, "dial tcp: refused");

  // Hello comes back: the pass succeeds, the error is cleared, the back-off starts over.
  EXPECT_EQ(Pass(), "0s");
  EXPECT_EQ(status_.CloudError, "");
  ops_.script["announce"].push_back(base::Fail("conexão com o zentrel caiu"));
  EXPECT_EQ(Pass(), "30s");
  ops_.Take();
  // The failure cleared the hello: the next pass says hello again, the one after does not.
  EXPECT_EQ(Pass(), "0s");
  EXPECT_EQ(Pass(), "0s");
  EXPECT_THAT(ops_.Take(), ElementsAre("hello", "announce", "diary", "announce", "diary"));
}

TEST_F(CloudPass, CredentialAndCancellationEndThePassInsteadOfRetrying) {
  struct row {
    std::string step;
    bool cancel;
    std::string want;
  };
  for (const row& r : {
           row{"hello", false, "error: runnerToken inválido"},
           row{"diary", false, "error: runnerToken inválido"},
           row{"announce", true, "error: context canceled"},
       }) {
    SCOPED_TRACE(r.step);
    cloud_.helloDone = false;
    cloud_.backoff = 0ns;
    ops_.script.clear();
    ops_.script[r.step].push_back(
        base::Fail(r.cancel ? base::Error("read: aborted") : apiError("runnerToken inválido")));
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    if (r.cancel) cancel();
    ctx_ = c;
    EXPECT_EQ(Pass(), r.want);
    EXPECT_THAT(log_.Take(), IsEmpty());  // no "retrying" line: the watch ends instead
    EXPECT_EQ(cloud_.backoff, 0ns);
  }
}

// `status` shows the stored error: it must be as free of secrets as the log line beside it.
TEST_F(CloudPass, TheStoredCloudErrorIsRedactedLikeTheLog) {
  logfile::Redactor rules(nullWriter_, {"rt_secret"});
  cloud_.redact = [&rules](std::string_view t) { return rules.Redact(t); };
  ops_.script["hello"].push_back(
      base::Fail("runnerToken rt_secret unknown; upload to https://h/u?sig=abc failed"));
  EXPECT_EQ(Pass(), "30s");
  EXPECT_EQ(status_.CloudError,
            "runnerToken [redacted] unknown; upload to https://h/u?[redacted] "
            "failed");
}

// Backend text is stored one line and bounded: it can neither steer the terminal nor forge a
// line of `status`, and a huge error is not saved in the index with every status.
TEST_F(CloudPass, TheStoredCloudErrorIsOneLineAndCapped) {
  ops_.script["hello"].push_back(base::Fail("a\x1b[2J\nb\r"));
  EXPECT_EQ(Pass(), "30s");
  EXPECT_EQ(status_.CloudError, "a\\x1b[2J\\nb\\r");

  // A long text is cut at a character boundary: "é" is two bytes, so the cap falls inside one.
  ops_.script["hello"].push_back(base::Fail("x" + repeat("é", 10000)));
  Pass();
  const std::string cut = " … (" + std::to_string(20001 - kMaxShownErrorBytes + 1) + " bytes cut)";
  EXPECT_EQ(status_.CloudError, "x" + repeat("é", kMaxShownErrorBytes / 2 - 1) + cut);
}

TEST_F(CloudPass, ClosesTheConnectionAfterEveryPassOnlyWhenNotServing) {
  cloud_.keepConn = false;
  EXPECT_EQ(Pass(), "0s");
  ops_.script["announce"].push_back(base::Fail("timeout"));
  EXPECT_EQ(Pass(), "30s");
  EXPECT_THAT(ops_.Take(), ElementsAre("hello", "announce", "diary", "close", "announce", "close"));

  cloud_.keepConn = true;
  EXPECT_EQ(Pass(), "0s");
  EXPECT_THAT(ops_.Take(), ElementsAre("hello", "announce", "diary"));
}

TEST_F(CloudPass, PausedAnnounceIsReportedAndRecordedUntilAnAnnounceGoesThrough) {
  cloudsync::AnnounceSummary paused;
  paused.Paused = cloudsync::Paused{.Pending = 120, .Threshold = 50};
  cloudsync::AnnounceSummary sent{.Added = 3, .Lost = 1, .Batches = 1, .Paused = {}};
  ops_.announces = {paused, sent};
  ops_.diary.ByKind = {{"runner.revoked", 2}};

  EXPECT_EQ(Pass(), "0s");
  auto logged = log_.Take();
  ASSERT_GE(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "watch: announce paused by the server: 120 pending removals exceed the threshold of "
            "50 — confirm them in the web app; watching continues");
  ASSERT_TRUE(status_.Paused);
  EXPECT_EQ(*status_.Paused, (report::WatchPaused{120, 50, 1704164400}));
  for (std::size_t i = 1; i < logged.size(); ++i) {
    EXPECT_THAT(logged[i], ::testing::MatchesRegex("watch: diary: .* \\(recorded only\\)"));
  }

  EXPECT_EQ(Pass(), "0s");
  EXPECT_EQ(log_.Take().front(), "watch: announced 3 added, 1 lost");
  EXPECT_FALSE(status_.Paused);
}

TEST_F(CloudPass, PullsAtTheIntervalAndSaysOnceThatPullIsOffWithoutAnInbox) {
  // No inbox: the notice once, however many passes, and no pull.
  cloud_.noPull = false;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Pass(), "0s");
  EXPECT_THAT(log_.Take(),
              ElementsAre("watch: pull is off: no inbox configured (run `mirevo-runner config "
                          "inbox <path>`); watching continues"));
  ops_.Take();

  // --no-pull with an inbox: never a pull, nothing said.
  cloud_.inbox = "/home/u/inbox";
  cloud_.noPull = true;
  EXPECT_EQ(Pass(), "0s");
  EXPECT_THAT(ops_.Take(), ElementsAre("announce", "diary"));

  // Pulls every 15 min: the passes in between ask to be run again when the next one is due.
  cloud_.noPull = false;
  cloudsync::PullSummary quiet;  // nothing listed: no line
  cloudsync::PullSummary full;
  full.Listed = 4;
  full.Downloaded = 1;
  full.Remaining = 3;
  full.DiskFull = cloudsync::DiskFull{};
  full.Announce.Paused = cloudsync::Paused{.Pending = 9, .Threshold = 5};
  ops_.pulls = {quiet, full};
  EXPECT_EQ(Pass(), "15m0s");
  EXPECT_THAT(ops_.Take(), ElementsAre("announce", "pull", "diary"));
  EXPECT_THAT(log_.Take(), IsEmpty());
  clock_.Advance(5min);
  EXPECT_EQ(Pass(), "10m0s");
  EXPECT_THAT(ops_.Take(), ElementsAre("announce", "diary"));
  clock_.Advance(10min);
  EXPECT_EQ(Pass(), "15m0s");
  EXPECT_THAT(log_.Take(), ElementsAre("watch: pull: 1 downloaded, 0 already local, 0 hash "
                                       "mismatch, 0 size mismatch, 0 failed, 3 remaining; "
                                       "stopped: disk full"));
  ASSERT_TRUE(status_.Paused);  // from the announce at the end of the pull
  EXPECT_EQ(status_.Paused->Pending, 9);

  // A failed pull is a failed pass, and the next pass pulls again.
  clock_.Advance(15min);
  ops_.script["pull"].push_back(base::Fail("inbox gone"));
  EXPECT_EQ(Pass(), "30s");
  ops_.Take();
  EXPECT_EQ(Pass(), "15m0s");
  EXPECT_THAT(ops_.Take(), ElementsAre("hello", "announce", "pull", "diary"));
}

// Wall time that can be stepped apart from the monotonic reading, as NTP does.
// The pull interval is measured on the monotonic clock: setting the wall clock back neither
// puts the next pull off nor brings it forward.
TEST_F(CloudPass, TheWallClockSetBackDoesNotPutThePullOff) {
  testing::SteppedClock clock;
  cloud_.clock = &clock;
  cloud_.noPull = false;
  cloud_.inbox = "/home/u/inbox";
  EXPECT_EQ(Pass(), "15m0s");
  clock.wall_offset = -2h;
  clock.fake.Advance(1min);
  EXPECT_EQ(Pass(), "14m0s");
  clock.wall_offset = 3h;  // and forward: not due yet either
  EXPECT_EQ(Pass(), "14m0s");
  clock.fake.Advance(14min);
  EXPECT_EQ(Pass(), "15m0s");
  EXPECT_THAT(ops_.Take(), ElementsAre("hello", "announce", "pull", "diary", "announce", "diary",
                                       "announce", "diary", "announce", "pull", "diary"));
}

TEST(WatchTexts, BatchLineAndRescanLabel) {
  lines log;
  watch::Delta d;
  d.Entered.resize(2);
  d.Left.resize(1);
  d.Moved.resize(3);
  printDelta(log, d);
  d.Scanned = {{.Root = "/p", .Hashed = 4, .Skipped = 5, .MarkedMissing = 1},
               {.Root = "/q", .Hashed = 0, .Skipped = 0, .MarkedMissing = 0}};
  d.Unstable = 2;
  printDelta(log, d);
  EXPECT_THAT(log.all,
              ElementsAre("watch: batch: 2 entered, 1 left, 0 changed, 3 moved",
                          "watch: batch: 2 entered, 1 left, 0 changed, 3 moved; rescanned /p (4 "
                          "hashed, 5 unchanged, 1 missing); rescanned /q (0 hashed, 0 unchanged, "
                          "0 missing); 2 still changing"));

  EXPECT_EQ(rescanLabel(-1ns), "off");
  EXPECT_EQ(rescanLabel(168h), "168h0m0s");
  EXPECT_EQ(rescanLabel(90s), "1m30s");
}

TEST(WatchStatusStore, SavedStatusReadsBackWithCoverageAndRootHealth) {
  testing::TempDir tmp;
  const auto ctx = base::Context::Background();
  auto db = index::Open(ctx, tmp.path());
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_FALSE(loadWatchStatus(ctx, **db));

  base::FakeClock clock;
  lines log;
  report::WatchStatus st;
  st.State = "running";
  st.PID = 42;
  st.StartedAt = 7;
  watch::Coverage cov{.Backend = "inotify",
                      .Mode = "partial",
                      .Reason = "budget",
                      .WatchedDirs = 5,
                      .TotalDirs = 9,
                      .Limit = 100,
                      .Budget = 50,
                      .Unwatched = {"/p/deep"},
                      .UnwatchedCount = 1};
  refreshWatchStatus(st, cov, {{.Root = "/mnt/usb", .Err = "stat /mnt/usb: no such file"}});
  saveWatchStatus(ctx, **db, st, clock, log);
  auto back = loadWatchStatus(ctx, **db);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, st);
  EXPECT_EQ(back->UpdatedAt, 1704164400);
  EXPECT_THAT(back->UnavailableRoots,
              ElementsAre(report::WatchRootError{"/mnt/usb", "stat /mnt/usb: no such file"}));

  // A recovered root leaves the list at the next refresh.
  refreshWatchStatus(st, cov, {});
  st.State = "stopped";
  saveWatchStatus(ctx, **db, st, clock, log);
  back = loadWatchStatus(ctx, **db);
  ASSERT_TRUE(back);
  EXPECT_THAT(back->UnavailableRoots, IsEmpty());
  EXPECT_EQ(back->State, "stopped");
  EXPECT_THAT(log.all, IsEmpty());
}

// A destination that refuses every write, as a full disk does.
struct refusingWriter final : logfile::Writer {
  base::Result<std::size_t> Write(std::string_view) override {
    return base::Fail("no space left on device");
  }
};

// A line the log file refuses goes to the fallback (standard error, the journal under a
// service manager): there too the token and the signed query string must not appear.
TEST(WatchLogSink, ALineTheFileRefusesReachesTheFallbackRedacted) {
  refusingWriter file;
  lines fallback;
  redactedLog log(file, fallback, {"rt_secret"});
  log.Line("hello token=rt_secret upload https://h/u?sig=abc");
  EXPECT_THAT(fallback.all, ElementsAre("log write failed: no space left on device: hello "
                                        "token=[redacted] upload https://h/u?[redacted]"));
}

// `watch --no-serve` opens no serving session: the pass's Syncer must not be built from an
// empty one (undefined behaviour, an abort under _GLIBCXX_ASSERTIONS).
TEST(WatchLink, ASyncerFromALinkWithoutASessionHasNone) {
  testing::TempDir tmp;
  const auto ctx = base::Context::Background();
  auto db = index::Open(ctx, tmp.path());
  ASSERT_TRUE(db) << db.error().Text();
  base::FakeClock clock;
  cloudLink link;
  const cloudsync::Syncer s = linkSyncer(**db, config::Config{}, link, clock, nullptr);
  EXPECT_EQ(s.Session, nullptr);
}

// A link whose hello names no channel (and none is stored), or fails as told.
class noChannelLink final : public pushLink {
 public:
  explicit noChannelLink(std::optional<base::Error> hello_err) : err_(std::move(hello_err)) {}
  base::Result<cloud::HelloResponse> Hello(const base::Context&) override {
    if (err_) return base::Fail(*err_);
    return cloud::HelloResponse{};
  }
  std::string StoredChannel(const base::Context&) override { return {}; }
  base::Status Subscribe(const base::Context&, const std::string&) override { return {}; }
  base::Status Unsubscribe(const base::Context&, const std::string&) override { return {}; }
  base::Error Wait(const base::Context& ctx) override {
    ctx.Wait();
    return *ctx.Err();
  }

 private:
  std::optional<base::Error> err_;
};

// Log lines that a test can wait for.
class waitLines final : public base::LogSink {
 public:
  void Line(std::string_view text) override {
    std::lock_guard lock(mu_);
    all_.emplace_back(text);
    cv_.notify_all();
  }
  // Waits (30 s real time at most) for `n` lines and returns them.
  std::vector<std::string> Await(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return all_.size() >= n; })) << "too few lines";
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
};

// Serving is a side job: an ordinary end is followed by a new run after the cloud back-off,
// a rejected credential ends it, and so does the end of the watch.
TEST(ServeTask, RestartsAfterAnOrdinaryEndWithTheBackOffAndStopsOnCredentialOrCancel) {
  base::FakeClock clock;
  waitLines log;
  // Serve's own settings end the server on a hello without a channel: an ordinary error.
  noChannelLink link(std::nullopt);
  pushServer server(link, serveOptionsFor(serveUser::serve, 1, 1min, nullptr), clock, {});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result = base::Fail("not run");
  std::jthread task([&, c = ctx] { result = serveUntilStopped(c, server, log, clock); });
  EXPECT_THAT(log.Await(1), ElementsAre("watch: serving stopped (the server did not assign a "
                                        "realtime channel; cannot listen for pushes); restarting "
                                        "in 30s"));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  EXPECT_THAT(log.Await(2).back(), ::testing::EndsWith("restarting in 1m0s"));
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  task.join();
  EXPECT_TRUE(result) << result.error().Text();

  noChannelLink revoked(apiError("runnerToken revogado"));
  pushServer ended(revoked, serveOptionsFor(serveUser::serve, 1, 1min, nullptr), clock, {});
  waitLines quiet;
  const base::Status st = serveUntilStopped(base::Context::Background(), ended, quiet, clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "runnerToken revogado");
}

}  // namespace
}  // namespace mirevo::cli
