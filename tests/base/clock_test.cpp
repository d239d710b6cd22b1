/*
 * Checks one-shot timers on a real and a fake clock: channels from After, callbacks from
 * AfterFunc, and the re-armable Timer. Real-clock tests use short waits and check that timers
 * fire, not exactly when. Fake-clock tests move time themselves with Advance or Set, which fire
 * due timers before returning, so they can compare exact time points. When another thread arms the
 * timers, the test must first wait for the arming with WaitForTimers, or time could move too
 * early.
 */
#include "base/clock.h"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_clock.h"

namespace mirevo::base {
namespace {

using namespace std::chrono_literals;
using TimePoint = Clock::TimePoint;

const RealClock real_clock;

const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

TEST(RealClock, TimersDeliverOnceEach) {
  const Clock& clock = real_clock;
  // Armed first but due last, so the clock must not simply serve timers in the order they were
  // made.
  auto later = clock.After(20ms);
  auto sooner = clock.After(1ms);
  // The one slot lets the clock deliver without waiting for a receiver.
  EXPECT_EQ(later.Cap(), 1u);
  auto abandoned = clock.After(1ms);
  abandoned = {};  // dropping a timer must not disturb the others

  auto a = sooner.Recv(bg());
  auto b = later.Recv(bg());
  ASSERT_TRUE(a.has_value() && a->has_value());
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_FALSE(sooner.TryRecv().has_value()) << "one value per timer";
}

TEST(RealClock, NonPositiveDurationIsReadyAtOnce) {
  for (auto d : {Clock::Duration::zero(), Clock::Duration(-5s)}) {
    auto ch = real_clock.After(d);
    // TryRecv does not wait, so the value must already be in the channel when After returns.
    EXPECT_TRUE(ch.TryRecv().has_value());
  }
}

TEST(RealClock, ManyAbandonedTimersDoNotStopLiveOnes) {
  // Enough to pass the sweep threshold several times.
  for (int i = 0; i < 1000; ++i) (void)real_clock.After(1h);
  auto live = real_clock.After(1ms);
  auto r = live.Recv(bg());
  ASSERT_TRUE(r.has_value() && r->has_value());
}

TEST(RealClock, AfterFuncRunsOnceUnlessStopped) {
  const Clock& clock = real_clock;
  Chan<TimePoint> fired(1);
  // The callback holds its own copy of the handle, which shares the queue with the one received
  // from below.
  auto call = clock.AfterFunc(1ms, [fired](TimePoint t) { fired.TrySend(t); });
  auto r = fired.Recv(bg());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_FALSE(call.Stop()) << "already ran";

  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> weak = held;
  // Moving held into the callback makes the callback its sole owner, so weak expires exactly when
  // the callback is destroyed.
  auto later = clock.AfterFunc(1h, [held = std::move(held)](TimePoint) { ADD_FAILURE(); });
  EXPECT_TRUE(later.Stop());
  EXPECT_TRUE(weak.expired()) << "a stopped call lets go of what it holds at once";
  EXPECT_FALSE(later.Stop());

  // A plain bool is enough only because the callback runs on this thread before AfterFunc returns.
  bool now = false;
  (void)clock.AfterFunc(0s, [&](TimePoint) { now = true; });
  EXPECT_TRUE(now) << "due at once: runs on the caller's thread";
}

TEST(RealClock, TimerFiresAndStops) {
  Timer t(real_clock, 1ms);
  auto r = t.C().Recv(bg());
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_FALSE(t.Stop()) << "its value was received";
  t.Reset(1h);
  // The hour has not passed, so this Stop really prevents a firing, unlike the one above.
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.C().TryRecv().has_value());
}

TEST(FakeClock, AfterFuncFiresWithItsDeadlineAndStops) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  std::vector<TimePoint> calls;
  auto a = clock.AfterFunc(2s, [&](TimePoint t) { calls.push_back(t); });
  auto b = clock.AfterFunc(1s, [&](TimePoint t) {
    calls.push_back(t);
    EXPECT_EQ(clock.Now(), t0 + 1s) << "the clock reads the deadline while it fires";
    // Armed while firing: counts from now and is due within this Advance.
    (void)clock.AfterFunc(500ms, [&](TimePoint t2) { calls.push_back(t2); });
  });
  auto c = clock.AfterFunc(3s, [&](TimePoint) { ADD_FAILURE() << "stopped"; });
  EXPECT_EQ(clock.PendingTimers(), 3u);
  EXPECT_TRUE(c.Stop());
  EXPECT_EQ(clock.PendingTimers(), 2u);
  clock.Advance(5s);
  // b fires at 1s and arms a call for 1.5s, which runs before a at 2s. The stopped c would have
  // come at 3s.
  EXPECT_EQ(calls, (std::vector<TimePoint>{t0 + 1s, t0 + 1500ms, t0 + 2s}));
  EXPECT_FALSE(a.Stop());
  EXPECT_EQ(clock.Now(), t0 + 5s);

  ScheduledCall orphan;
  {
    FakeClock gone;
    orphan = gone.AfterFunc(1s, [](TimePoint) {});
  }
  EXPECT_FALSE(orphan.Stop()) << "a handle may outlive its clock";
}

// Stop and Reset never let a value from before them be received after them.
TEST(FakeClock, TimerStopAndResetLeaveNoStaleValue) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  // Without a duration the timer starts unarmed.
  Timer idle(clock);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_FALSE(idle.Stop()) << "never armed";

  Timer t(clock, 10s);
  EXPECT_EQ(clock.NextTimer(), t0 + 10s);
  clock.Advance(5s);
  // Counted from now: 5s have passed, so the new deadline is t0+15s. The next two steps reach
  // t0+14s and then t0+15s.
  EXPECT_TRUE(t.Reset(10s)) << "armed and not yet fired";
  clock.Advance(9s);
  EXPECT_FALSE(t.C().TryRecv().has_value()) << "the reset moved the deadline to t0+15s";
  clock.Advance(1s);
  EXPECT_EQ(t.C().TryRecv(), t0 + 15s);

  t.Reset(1s);
  clock.Advance(1s);  // fired, not received
  // Stop returns true if the value will never be received, even when the timer had already fired
  // into its channel.
  EXPECT_TRUE(t.Stop()) << "its value was taken back";
  EXPECT_FALSE(t.C().TryRecv().has_value());
  clock.Advance(1h);
  EXPECT_FALSE(t.C().TryRecv().has_value());

  t.Reset(1s);
  clock.Advance(1s);  // fired, not received
  t.Reset(2s);
  EXPECT_FALSE(t.C().TryRecv().has_value()) << "no stale value after Reset";
  clock.Advance(2s);
  EXPECT_EQ(t.C().TryRecv(), clock.Now());
  // False this time, because the value was received on the line above.
  EXPECT_FALSE(t.Stop());
}

TEST(FakeClock, AdvanceFiresDueTimersWithTheirDeadlines) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  auto three = clock.After(3s);
  auto one = clock.After(1s);
  // Shares its deadline with another timer; both must fire, neither replacing the other.
  auto one_again = clock.After(1s);
  auto two = clock.After(2s);
  EXPECT_EQ(clock.PendingTimers(), 4u);
  EXPECT_EQ(clock.NextTimer(), t0 + 1s);

  clock.Advance(999ms);
  EXPECT_FALSE(one.TryRecv().has_value());

  clock.Advance(1500ms);  // now t0 + 2.499s
  EXPECT_EQ(one.TryRecv(), t0 + 1s);
  EXPECT_EQ(one_again.TryRecv(), t0 + 1s);
  EXPECT_EQ(two.TryRecv(), t0 + 2s) << "a timer gets its deadline, not the time advanced to";
  EXPECT_FALSE(three.TryRecv().has_value());
  EXPECT_EQ(clock.Now(), t0 + 2499ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);

  // Going back leaves the armed timer's deadline at t0+3s, so the next Set reaches it exactly.
  clock.Set(t0);  // backwards: nothing fires
  EXPECT_FALSE(three.TryRecv().has_value());
  clock.Set(t0 + 3s);
  EXPECT_EQ(three.TryRecv(), t0 + 3s);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(clock.NextTimer(), std::nullopt);
}

TEST(FakeClock, ImmediateAndAbandonedTimers) {
  FakeClock clock;
  EXPECT_EQ(clock.After(0s).TryRecv(), clock.Now());
  // An overdue timer delivers the current time, not a deadline one second in the past.
  EXPECT_EQ(clock.After(-1s).TryRecv(), clock.Now());
  { auto dropped = clock.After(1s); }
  auto kept = clock.After(5s);
  EXPECT_EQ(clock.PendingTimers(), 1u) << "a timer nobody holds is not pending";
  EXPECT_EQ(clock.NextTimer(), clock.Now() + 5s);
}

TEST(FakeClock, WaitForTimersGivesUpWhenNoneIsArmed) {
  FakeClock clock;
  EXPECT_FALSE(clock.WaitForTimers(1, 1ms));
  auto t = clock.After(1s);
  // A zero limit suffices because the timer is already armed.
  EXPECT_TRUE(clock.WaitForTimers(1, 0ms));
}

// A loop shaped like the watch loop: one armed timer that survives events, re-armed after it
// fires; events are handled in between. The test drives it with the fake clock, handshaking
// through WaitForTimers and an acknowledgement channel, never sleeping.
TEST(FakeClock, DrivesATimerLoopDeterministically) {
  FakeClock clock;
  // The buffer lets the loop acknowledge with TrySend even when the test is not yet receiving.
  Chan<int> events(4), acks(4);
  auto [ctx, cancel] = WithCancel(bg());
  // The loop thread writes ticks, seen and end, and the test reads them only after joining it.
  std::vector<TimePoint> ticks;
  std::vector<int> seen;
  Status end;
  std::jthread loop([&, ctx = ctx] {
    Chan<TimePoint> timer;
    for (;;) {
      // Arms only when the handle is nil, so an event in between does not restart the 10s.
      if (!timer) timer = clock.After(10s);
      auto r = Select(ctx,
                      OnRecv(timer,
                             [&](std::optional<TimePoint> t) {
                               ticks.push_back(*t);
                               // Dropping the handle marks the timer as used, which makes the next
                               // pass arm a new one.
                               timer = {};
                             }),
                      OnRecv(events, [&](std::optional<int> v) {
                        seen.push_back(*v);
                        acks.TrySend(*v);
                      }));
      if (!r) {
        end = Fail(r.error());
        return;
      }
    }
  });
  const TimePoint t0 = clock.Now();
  // Without this wait the clock could move before the loop arms its timer, which would then be due
  // at t0+20s instead of t0+10s.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);                   // first tick
  ASSERT_TRUE(clock.WaitForTimers(1));  // re-armed for t0+20s
  ASSERT_TRUE(events.Send(bg(), 7).has_value());
  ASSERT_EQ(**acks.Recv(bg()), 7);  // handled; the timer stays armed
  clock.Advance(5s);
  EXPECT_EQ(clock.PendingTimers(), 1u) << "t0+15s: not due yet";
  clock.Advance(5s);  // second tick, at t0+20s
  // A third timer is armed only after the second tick has been recorded, so the cancel cannot
  // overtake that tick.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  loop.join();

  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrCanceled()));
  EXPECT_EQ(ticks, (std::vector<TimePoint>{t0 + 10s, t0 + 20s}));
  EXPECT_EQ(seen, std::vector<int>{7});
}

}  // namespace
}  // namespace mirevo::base
