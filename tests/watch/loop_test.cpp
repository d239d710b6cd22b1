#include "watch/loop.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/fake_clock.h"
#include "base/waitgroup.h"
#include "index/db.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace mirevo::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class chanSource final : public Source {
 public:
  base::Chan<Event> Events() override { return ch; }
  base::Chan<Event> ch{16};
};

struct batchCall {
  TimePoint at;
  Delta delta;
};

// Drives a loop over a real engine and index on a fake clock. The loop reports each time it is
// about to wait; the test acts only while the loop waits, and after each action that wakes
// it, waits for the next report.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = index::Open(ctx_, tmp_.Sub("data"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    root_ = tmp_.Sub("root");
    fs::create_directories(root_);
    auto id = db_->AddRoot(ctx_, root_, 0);
    ASSERT_TRUE(id);
    roots_.push_back(index::Root{*id, root_, 0});
  }

  void TearDown() override { stop(); }

  void startEngine(Options o = {}) {
    o.Clock = &clock_;
    o.Workers = 1;
    auto e = Engine::New(ctx_, *db_, roots_, std::move(o));
    ASSERT_TRUE(e) << e.error().Text();
    engine_ = std::move(*e);
    loop_.Engine = engine_.get();
    loop_.Source = &source_;
    loop_.Clock = &clock_;
    loop_.Idle = [this] { idles_.TrySend(clock_.Now()); };
    loop_.Log = &log_;
  }

  // Records every batch; `answer(i)` is the retry asked for at the i-th call (0-based).
  void recordBatches(std::function<Duration(int)> answer) {
    loop_.OnBatch = [this, answer](const base::Context&, const Delta& d) -> base::Result<Duration> {
      std::lock_guard lock(mu_);
      batches_.push_back(batchCall{clock_.Now(), d});
      return answer(static_cast<int>(batches_.size()) - 1);
    };
  }

  void run() {
    auto [ctx, cancel] = base::WithCancel(ctx_);
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx] {
      result_ = loop_.Run(ctx);
      finished_.Fire();
    });
  }

  void stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

  // Waits until the loop is about to wait once more.
  void waitIdle() {
    auto [ctx, cancel] = base::WithTimeout(ctx_, 30s, real_clock_);
    auto r = idles_.Recv(ctx);
    ASSERT_TRUE(r && *r) << "the loop never came back to wait";
  }

  // Moves the clock; when that fires the loop's timer, waits until the loop has reacted.
  void advance(Duration d) {
    auto next = clock_.fake.NextTimer();
    clock_.fake.Advance(d);
    if (next && *next <= clock_.fake.Now()) waitIdle();
  }

  void send(const std::string& path) {
    ASSERT_TRUE(source_.ch.Send(ctx_, Event{path}));
    waitIdle();
  }

  std::vector<batchCall> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  std::unique_ptr<index::DB> db_;
  std::string root_;
  std::vector<index::Root> roots_;
  testing::SteppedClock clock_;  // moved through clock_.fake
  base::RealClock real_clock_;   // for the watchdogs only
  chanSource source_;
  std::unique_ptr<Engine> engine_;
  Loop loop_;
  base::Chan<TimePoint> idles_{1000};

  std::mutex mu_;
  std::vector<batchCall> batches_;  // guarded by mu_
  base::CaptureSink log_;

  base::CancelFunc cancel_;
  std::jthread thread_;
  base::Status result_;  // written by the loop's thread before finished_ fires
  base::Signal finished_;
};

TEST_F(LoopTest, PassAtStartThenImmediateFirstStep) {
  startEngine();
  recordBatches([](int) { return Duration::zero(); });
  std::vector<Delta> steps;
  loop_.AfterStep = [&](const Delta& d) { steps.push_back(d); };
  loop_.PassAtStart = true;
  const TimePoint t0 = clock_.Now();
  run();
  waitIdle();  // before the first step, owed at once
  waitIdle();  // after it
  auto calls = batches();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at, t0);
  EXPECT_EQ(calls[0].delta, Delta{});
  EXPECT_EQ(calls[1].delta.Scanned.size(), 1u);  // the first step scans the new root
  stop();
  EXPECT_EQ(steps.size(), 1u);
}

TEST_F(LoopTest, OnBatchRetryIsCalledBackAfterTheRequestedTime) {
  startEngine();
  recordBatches([](int i) -> Duration { return i < 3 ? Duration(15min) : Duration::zero(); });
  loop_.PassAtStart = true;
  const TimePoint t0 = clock_.Now();
  run();
  waitIdle();
  waitIdle();
  ASSERT_EQ(batches().size(), 2u);

  advance(15min - 1s);
  EXPECT_EQ(batches().size(), 2u);
  advance(1s);
  advance(15min);
  auto calls = batches();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].at, t0 + 15min);
  EXPECT_EQ(calls[2].delta, Delta{});
  EXPECT_EQ(calls[3].at, t0 + 30min);

  // Answered 0: nothing more until the next dirty delta.
  advance(2h);
  EXPECT_EQ(batches().size(), 4u);

  tmp_.Write("root/a.txt", "x");
  send(root_ + "/a.txt");
  advance(3s);
  advance(3s);
  calls = batches();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4].delta.Entered.size(), 1u);
}

// The retry is measured on the monotonic clock: a wall clock set back while it waits (an NTP
// step) neither holds it up for the size of the step nor is it needed to move forward.
TEST_F(LoopTest, AWallClockSetBackDoesNotHoldUpTheRetry) {
  startEngine();
  recordBatches([](int i) -> Duration { return i < 2 ? Duration(15min) : Duration::zero(); });
  loop_.PassAtStart = true;
  run();
  waitIdle();
  waitIdle();
  ASSERT_EQ(batches().size(), 2u);  // the pass at start, then the first step's batch

  clock_.wall_offset = -2h;
  advance(15min);
  auto calls = batches();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].delta, Delta{});
}

// So is the batch window: a change is committed one quiet period after it, whatever the wall
// clock did meanwhile.
TEST_F(LoopTest, AWallClockSetBackDoesNotHoldUpABatch) {
  startEngine();
  recordBatches([](int) { return Duration::zero(); });
  run();
  waitIdle();
  waitIdle();
  ASSERT_EQ(batches().size(), 1u);  // the first step's scan

  tmp_.Write("root/a.txt", "x");
  send(root_ + "/a.txt");
  clock_.wall_offset = -2h;
  advance(3s);
  advance(3s);
  auto calls = batches();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].delta.Entered.size(), 1u);
}

TEST_F(LoopTest, SteadyTrickleIsCutIntoBatchesAtMostMaxWaitAfterTheirFirstEvent) {
  startEngine(Options{.Debounce = 3s, .MaxWait = 10s});
  recordBatches([](int) { return Duration::zero(); });
  std::vector<TimePoint> steps;
  loop_.AfterStep = [&](const Delta&) { steps.push_back(clock_.Now()); };
  run();
  waitIdle();
  waitIdle();

  std::vector<TimePoint> events;
  for (int i = 0; i < 40; ++i) {
    tmp_.Write(fmt::format("root/f{:02}.txt", i), fmt::format("file {}", i));
    events.push_back(clock_.Now());
    send(fmt::format("{}/f{:02}.txt", root_, i));
    advance(1s);
  }
  // One second at a time, so that no advance passes more than one deadline.
  for (int i = 0; i < 30; ++i) advance(1s);
  stop();

  // Every step after the first comes at most MaxWait after the first event it covers.
  ASSERT_GE(steps.size(), 5u);
  for (std::size_t i = 1; i < steps.size(); ++i) {
    auto first =
        std::find_if(events.begin(), events.end(), [&](TimePoint t) { return t >= steps[i - 1]; });
    if (first == events.end()) break;
    EXPECT_LE(steps[i] - *first, 10s) << "step " << i;
  }
  std::size_t entered = 0;
  for (const auto& c : batches()) entered += c.delta.Entered.size();
  EXPECT_EQ(entered, 40u);
}

TEST_F(LoopTest, LaterDeadlineKeepsTheArmedTimerAndEarlierOneReplacesIt) {
  startEngine();
  std::vector<TimePoint> steps;
  loop_.AfterStep = [&](const Delta&) { steps.push_back(clock_.Now()); };
  run();
  waitIdle();
  waitIdle();
  ASSERT_EQ(steps.size(), 1u);
  const TimePoint t0 = clock_.Now();
  EXPECT_EQ(clock_.fake.NextTimer(), t0 + 168h);  // the safety-net rescan

  // An earlier deadline replaces the armed timer.
  send(root_ + "/a.txt");
  EXPECT_EQ(clock_.fake.PendingTimers(), 1u);
  EXPECT_EQ(clock_.fake.NextTimer(), t0 + 3s);

  // A later one (the debounce moves with each event) keeps it.
  advance(1s);
  send(root_ + "/a.txt");
  EXPECT_EQ(clock_.fake.PendingTimers(), 1u);
  EXPECT_EQ(clock_.fake.NextTimer(), t0 + 3s);

  // It fires with nothing due: no step, and the loop arms for the real deadline.
  advance(2s);
  EXPECT_EQ(steps.size(), 1u);
  EXPECT_EQ(clock_.fake.NextTimer(), t0 + 4s);
  advance(1s);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1], t0 + 4s);
}

TEST_F(LoopTest, FailedStepIsLoggedAndRetriedWithoutAfterStep) {
  startEngine();
  recordBatches([](int) { return Duration::zero(); });
  int after_steps = 0;
  loop_.AfterStep = [&](const Delta&) { ++after_steps; };
  run();
  waitIdle();
  waitIdle();
  ASSERT_TRUE(db_->Exec(ctx_,
                        "CREATE TRIGGER fail_insert BEFORE INSERT ON files "
                        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
  tmp_.Write("root/a.txt", "x");
  send(root_ + "/a.txt");
  advance(3s);
  advance(3s);
  EXPECT_EQ(after_steps, 2);  // the first step and the observing one; not the failed one
  {
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("watch: step: "));
    EXPECT_THAT(lines[0], HasSubstr("injected failure"));
  }
  ASSERT_TRUE(db_->Exec(ctx_, "DROP TRIGGER fail_insert"));
  advance(3s);
  auto calls = batches();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].delta.Entered.size(), 1u);
}

TEST_F(LoopTest, ClosedSourceEndsRun) {
  startEngine();
  run();
  waitIdle();
  waitIdle();
  source_.ch.Close();
  ASSERT_TRUE(finished_.WaitFor(real_clock_, 30s));
  ASSERT_FALSE(result_);
  EXPECT_TRUE(result_.error().Is(ErrSourceClosed()));
  EXPECT_EQ(result_.error().Text(), "watch: event source closed");
}

TEST_F(LoopTest, CancellationEndsRunWithTheContextError) {
  startEngine();
  run();
  waitIdle();
  cancel_();
  ASSERT_TRUE(finished_.WaitFor(real_clock_, 30s));
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().Text(), "context canceled");
}

TEST_F(LoopTest, OnBatchErrorEndsRun) {
  startEngine();
  loop_.OnBatch = [](const base::Context&, const Delta&) -> base::Result<Duration> {
    return base::Fail("credential rejected");
  };
  loop_.PassAtStart = true;
  run();
  ASSERT_TRUE(finished_.WaitFor(real_clock_, 30s));
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().Text(), "credential rejected");
}

}  // namespace
}  // namespace mirevo::watch
