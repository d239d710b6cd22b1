#include "base/context.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/fake_clock.h"
#include "base/waitgroup.h"
#include "testing/threads.h"

namespace mirevo::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Check().has_value());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));
  EXPECT_FALSE(grandchild.Check().has_value());
  cancel_parent();
}

TEST(Context, CauseIsKeptAndFirstCancelWins) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  cancel(Error("shutting down"));
  cancel(Error("second"));
  EXPECT_EQ(ctx.Err()->Text(), "context canceled");
  EXPECT_EQ(ctx.Cause()->Text(), "shutting down");
  EXPECT_EQ(child.Cause()->Text(), "shutting down");
}

TEST(Context, DeadlineExpiresWithItsOwnError) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms, clock);
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Done());
  clock.Advance(20ms);
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));

  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(child.Done()) << "a child of a done parent is born done";
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  const RealClock real;
  auto [ctx, cancel] = WithDeadline(Context::Background(), real.Now() - 1s, real);
  EXPECT_TRUE(ctx.Done());
  FakeClock clock;
  auto [fake, cancel_fake] = WithDeadline(Context::Background(), clock.Now(), clock);
  EXPECT_TRUE(fake.Done());
  EXPECT_TRUE(fake.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// A timeout beyond what the clock can count ends at the last time point, not in the past.
TEST(Context, TimeoutPastTheEndOfTimeNeverExpires) {
  const RealClock real;
  for (auto timeout : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(2562047h)}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout, real);
    EXPECT_FALSE(ctx.Done());
    EXPECT_EQ(ctx.Deadline(), Context::TimePoint::max());
    cancel();
  }
}

TEST(Context, ChildDeadlineIsTheEarlier) {
  FakeClock clock;
  auto [parent, c1] = WithTimeout(Context::Background(), 1h, clock);
  auto [child, c2] = WithTimeout(parent, 2h, clock);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

// Deadlines run on the clock they are given, so a test drives them without waiting.
TEST(Context, DeadlineFollowsTheInjectedClock) {
  FakeClock clock;
  const auto t0 = clock.Now();
  auto [conn, drop] = WithTimeout(Context::Background(), 10s, clock);
  auto [call, end_call] = WithTimeout(conn, 3s, clock);      // earlier: a timer of its own
  auto [longer, end_longer] = WithTimeout(conn, 1h, clock);  // later: the parent's stays in force
  auto [plain, end_plain] = WithCancel(conn);
  EXPECT_EQ(conn.Deadline(), t0 + 10s);
  EXPECT_EQ(call.Deadline(), t0 + 3s);
  EXPECT_EQ(longer.Deadline(), t0 + 10s);
  EXPECT_EQ(plain.Deadline(), t0 + 10s);
  EXPECT_EQ(clock.PendingTimers(), 2u);

  Chan<int> reply(1);
  Result<std::optional<int>> got = std::optional<int>();
  std::jthread waiter([&, call = call] { got = reply.Recv(call); });
  clock.Advance(2999ms);
  EXPECT_FALSE(call.Done());
  clock.Advance(1ms);
  EXPECT_TRUE(call.Done()) << "expired on the thread that moved the clock";
  waiter.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(conn.Done());

  clock.Advance(7s);
  for (const Context* c : {&conn, &longer, &plain}) {
    ASSERT_TRUE(c->Done());
    EXPECT_TRUE(c->Err()->Is(ErrDeadlineExceeded()));
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Callbacks of an expiring context run while the clock fires, and may use the clock.
TEST(Context, ExpiryCallbacksMayReadAndArmTheClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s, clock);
  std::optional<Clock::TimePoint> seen;
  Chan<Clock::TimePoint> retry;
  auto reg = ctx.OnCancel([&] {
    seen = clock.Now();
    retry = clock.After(1s);
  });
  const auto t0 = clock.Now();
  clock.Advance(1min);
  EXPECT_EQ(seen, t0 + 5s);
  EXPECT_EQ(retry.TryRecv(), t0 + 6s)
      << "armed while firing, due before the end of the same Advance";
}

// A finished context gives back its deadline timer at once, not when the deadline comes.
TEST(Context, FinishedTimeoutContextsReleaseTheirTimersAtOnce) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [ctx, cancel] = WithTimeout(parent, 2min, clock);
    cancel();
  }
  EXPECT_EQ(clock.PendingTimers(), 0u) << "cancelled";
  {
    auto [ctx, cancel] = WithTimeout(parent, 2min, clock);
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u) << "dropped without being cancelled";
  {
    auto [ctx, cancel] = WithTimeout(parent, 2min, clock);
    cancel_parent();
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(clock.PendingTimers(), 0u) << "cancelled through its parent";
  }
}

TEST(Context, OnCancelRunsOnceAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, stopped{0};
  auto reg = ctx.OnCancel([&] { ++ran; });
  auto reg2 = ctx.OnCancel([&] { ++stopped; });
  EXPECT_TRUE(reg2.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  // Registering on a done context runs at once.
  auto reg3 = ctx.OnCancel([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(Context, WithoutCancelSurvivesParent) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Done());
}

// Done() is read without the lock: whoever sees it true also sees the error and the cause
// that ended the context.
TEST(Context, DoneSeenFromAnotherThreadComesWithItsError) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread watcher([ctx = ctx] {
      while (!ctx.Done()) std::this_thread::yield();
      ASSERT_TRUE(ctx.Err());
      ASSERT_TRUE(ctx.Cause());
      EXPECT_EQ(ctx.Err()->Text(), "context canceled");
      EXPECT_EQ(ctx.Cause()->Text(), "why");
    });
    cancel(Error("why"));
  }
}

// The background context and detached ones never end and keep no callbacks; what is derived
// from them still ends by its own cancel or deadline.
TEST(Context, ContextsThatNeverEndStillHaveChildrenThatDo) {
  auto [ended, cancel_ended] = WithCancel(Context::Background());
  cancel_ended();
  const Context never_ending[] = {Context::Background(), WithoutCancel(ended)};
  for (const Context& parent : never_ending) {
    bool ran = false;
    auto reg = parent.OnCancel([&] { ran = true; });
    EXPECT_TRUE(reg.Stop()) << "removed before it could run";
    EXPECT_FALSE(reg.Stop());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(parent.Done());

    auto [child, cancel] = WithCancel(parent);
    cancel(Error("own cause"));
    ASSERT_TRUE(child.Cause());
    EXPECT_EQ(child.Cause()->Text(), "own cause");

    FakeClock clock;
    auto [timed, stop] = WithTimeout(parent, 5s, clock);
    EXPECT_FALSE(timed.Done());
    clock.Advance(5s);
    ASSERT_TRUE(timed.Err());
    EXPECT_EQ(timed.Err()->Text(), "context deadline exceeded");
    stop();
  }
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] { c(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulateInParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0};
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = WithCancel(parent);
    cancel_child();
  }
  auto reg = parent.OnCancel([&] { ++fired; });
  cancel();
  EXPECT_EQ(fired, 1);
}

// A call's timeout context hangs off its connection's context, whose callback fails every
// pending call under the pending-calls mutex. A reply arrives and, under that mutex, the call
// gives up its context while the connection drops on another thread. Giving up must wait for
// nothing but its own callback, or both threads wait on each other for ever.
TEST(Context, GivingUpWhileTheParentCancelsDoesNotDeadlock) {
  enum class GiveUp { cancelChild, stopRegistration, receiveCompletes };
  for (GiveUp how : {GiveUp::cancelChild, GiveUp::stopRegistration, GiveUp::receiveCompletes}) {
    SCOPED_TRACE(static_cast<int>(how));
    testing::RunWithin(60s, "giving up a call while its connection drops", [how] {
      auto [conn, drop] = WithCancel(Context::Background());
      std::mutex pending_mu;
      bool pending_failed = false;  // guarded by pending_mu
      Signal failing;
      auto fail_pending = conn.OnCancel([&] {
        failing.Fire();
        std::lock_guard lock(pending_mu);
        pending_failed = true;
      });
      FakeClock clock;
      auto [call, end_call] = WithTimeout(conn, 1h, clock);
      auto watch_call = conn.OnCancel([] {});
      Chan<int> reply(1);

      std::jthread reader;
      std::atomic<int> reader_tid{0};
      std::unique_lock<std::mutex> held(pending_mu, std::defer_lock);
      if (how == GiveUp::receiveCompletes) {
        // The reader waits for the reply holding the mutex; its wait is registered on conn.
        reader = std::jthread([&, conn = conn] {
          std::lock_guard lock(pending_mu);
          reader_tid = testing::ThreadId();
          auto r = reply.Recv(conn);
          EXPECT_TRUE(r.has_value());
        });
        while (reader_tid == 0) std::this_thread::yield();
        ASSERT_TRUE(testing::WaitUntilAsleep(reader_tid));
      } else {
        held.lock();
      }
      std::jthread dropper([d = drop] { d(); });
      failing.Wait();  // the dropper is inside the callback, waiting for the mutex
      switch (how) {
        case GiveUp::cancelChild:
          end_call();
          EXPECT_TRUE(call.Done());
          break;
        case GiveUp::stopRegistration:
          EXPECT_TRUE(watch_call.Stop()) << "not yet run: removed";
          break;
        case GiveUp::receiveCompletes:
          ASSERT_TRUE(reply.TrySend(1));
          reader.join();
          break;
      }
      if (held.owns_lock()) held.unlock();
      dropper.join();
      EXPECT_TRUE(conn.Done());
      std::lock_guard lock(pending_mu);
      EXPECT_TRUE(pending_failed);
    });
  }
}

TEST(Context, StopInsideItsOwnCallbackDoesNotWait) {
  testing::RunWithin(60s, "Stop from inside its callback", [] {
    auto [ctx, cancel] = WithCancel(Context::Background());
    CancelRegistration reg;
    bool stopped = true;
    reg = ctx.OnCancel([&] { stopped = reg.Stop(); });
    cancel();
    EXPECT_FALSE(stopped) << "already running: not prevented";
  });
}

TEST(Context, StopWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> inside{false}, finished{false};
  auto reg = ctx.OnCancel([&] {
    inside = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::jthread t([c = cancel] { c(); });
  while (!inside) std::this_thread::yield();
  reg.Stop();
  EXPECT_TRUE(finished) << "Stop must not return while the callback runs";
}

}  // namespace
}  // namespace mirevo::base
