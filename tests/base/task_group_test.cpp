/*
 * Runs tasks in groups and checks how errors, cancellation and limits pass between the tasks, the
 * group and its parent context. A failing task cancels the group's context, which wakes the
 * others, and Wait reports the first error. Signals hold tasks at known points, so most tests need
 * no sleeps. The last test covers the semaphore alone, including a wait given up through its
 * context.
 */
#include "base/task_group.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

// One background context shared by the tests; a group must cancel a context of its own and leave
// this one untouched.
const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

TEST(TaskGroup, FirstErrorCancelsTheOthersAndIsReturned) {
  TaskGroup group(bg());
  Signal others_waiting;
  std::atomic<int> waiting{0};
  // Each task writes only its own slot, and the slots are read after Wait, so no lock is needed.
  std::vector<std::optional<Error>> causes(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Go([&, i](const Context& ctx) -> Status {
      // The third task to arrive fires the signal, so the failure below cannot happen before all
      // three are running.
      if (++waiting == 3) others_waiting.Fire();
      ctx.Wait();
      causes[i] = ctx.Cause();
      // These later cancellation errors must not replace the one that caused them.
      return Fail(*ctx.Err());
    }));
  }
  ASSERT_TRUE(group.Go([&](const Context&) -> Status {
    others_waiting.Wait();
    return Fail("download 7: checksum mismatch");
  }));
  auto st = group.Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "download 7: checksum mismatch")
      << "the first error, not a later cancellation";
  for (auto& c : causes) {
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Text(), "download 7: checksum mismatch");
  }
  EXPECT_FALSE(bg().Done());
}

TEST(TaskGroup, SuccessEndsTheContextAndNothingStartsAfterWait) {
  auto [parent, cancel_parent] = WithCancel(bg());
  TaskGroup group(parent);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Go([&](const Context& ctx) -> Status {
      EXPECT_FALSE(ctx.Done());
      ++ran;
      return {};
    }));
  }
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_EQ(ran, 4);
  EXPECT_TRUE(group.Ctx().Done());
  // Ending the group cancels only its own context, not the parent's.
  EXPECT_FALSE(parent.Done());
  auto late = group.Go([&](const Context&) -> Status {
    ++ran;
    return {};
  });
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrCanceled()));
  // After Wait, TryGo returns an error. A group that is merely full returns the value false
  // instead, as a later test checks.
  EXPECT_FALSE(group.TryGo([](const Context&) -> Status { return {}; }).has_value());
  EXPECT_EQ(ran, 4);
}

TEST(TaskGroup, ParentCancellationReachesTasksAndStopsStarting) {
  auto [parent, cancel_parent] = WithCancel(bg());
  TaskGroup group(parent);
  ASSERT_TRUE(group.Go([](const Context& ctx) -> Status {
    ctx.Wait();
    return ctx.Check();
  }));
  cancel_parent();
  auto st = group.Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrCanceled()));
}

TEST(TaskGroup, LimitBoundsRunningTasks) {
  constexpr int kLimit = 3, kTasks = 40;
  TaskGroup group(bg(), kLimit);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(group.Go([&](const Context&) -> Status {
      int now = ++running;
      int seen = most.load();
      // Raises the maximum to now. A failed exchange reloads seen, so the loop ends once this
      // thread has stored its count or another has stored one at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Yielding keeps tasks alive long enough to overlap, so a broken limit has a chance to show.
      for (int k = 0; k < 100; ++k) std::this_thread::yield();
      --running;
      ++done;
      return {};
    }));
  }
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_EQ(done, kTasks);
  EXPECT_LE(most, kLimit);
  // Overlap depends on the scheduler, so only one running task can be demanded.
  EXPECT_GE(most, 1);
}

TEST(TaskGroup, FullGroupRefusesTryGoAndGoWaitsForASlot) {
  TaskGroup group(bg(), 2);
  Signal release;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(group.Go([&](const Context&) -> Status {
      release.Wait();
      return {};
    }));
  }
  auto full = group.TryGo([](const Context&) -> Status {
    ADD_FAILURE() << "a full group started a task";
    return {};
  });
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(*full);

  std::atomic<bool> third_ran{false};
  // Go may block while both slots are taken, so it runs on another thread and leaves this one free
  // to fire the release.
  std::jthread starter([&] {
    EXPECT_TRUE(group.Go([&](const Context&) -> Status {
      third_ran = true;
      return {};
    }));
  });
  release.Fire();
  starter.join();
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_TRUE(third_ran);
}

// A Go() waiting for a slot is woken when a running task fails: it starts nothing.
TEST(TaskGroup, WaitingForASlotEndsWhenTheGroupFails) {
  TaskGroup group(bg(), 1);
  Signal fail_now;
  ASSERT_TRUE(group.Go([&](const Context&) -> Status {
    fail_now.Wait();
    return Fail("peer went away");
  }));
  // Starts out as success, so the check at the end also fails if Go never reports an error. It is
  // read only after the join.
  Status waited;
  std::jthread starter([&] {
    waited = group.Go([](const Context&) -> Status {
      ADD_FAILURE() << "started after the group failed";
      return {};
    });
  });
  fail_now.Fire();
  starter.join();
  auto st = group.Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "peer went away");
  // Either the slot came free first (and the context was done by then) or the wait was
  // woken by the cancellation: both refuse.
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(ErrCanceled()));
}

TEST(Semaphore, PermitsAreBoundedAndWaitsCanBeGivenUp) {
  Semaphore sem(2);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(sem.Acquire(bg()).has_value());
  EXPECT_FALSE(sem.TryAcquire());

  auto [ctx, cancel] = WithCancel(bg());
  Status given_up;
  std::jthread waiter([&, ctx = ctx] { given_up = sem.Acquire(ctx); });
  cancel();
  waiter.join();
  ASSERT_FALSE(given_up.has_value());
  EXPECT_TRUE(given_up.error().Is(ErrCanceled()));
  EXPECT_FALSE(sem.TryAcquire()) << "a given-up wait holds nothing";

  Status got;
  // May have to wait for a permit, since both are held until the release below.
  std::jthread next([&] { got = sem.Acquire(bg()); });
  sem.Release();
  next.join();
  EXPECT_TRUE(got.has_value());
  // One permit was released and taken again, so two are held. These calls return both, and one
  // more would exceed what was acquired. The death test makes that call in a child process.
  sem.Release();
  sem.Release();
  EXPECT_DEATH(sem.Release(), "released more than acquired");
}

}  // namespace
}  // namespace mirevo::base
