#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Check().has_value());
  EXPECT_FALSE(ctx.WaitFor(1ms));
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
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));

  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(child.Done()) << "a child of a done parent is born done";
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, ChildDeadlineIsTheEarlier) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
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
