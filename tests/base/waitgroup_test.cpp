#include "base/waitgroup.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

using namespace std::chrono_literals;

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(WaitGroup, WaitReturnsAfterEveryTaskHasFinished) {
  constexpr int kTasks = 8, kEach = 1000;
  std::atomic<int> total{0};
  WaitGroup wg;
  Signal start;
  for (int t = 0; t < kTasks; ++t) {
    wg.Go([&] {
      start.Wait();  // all tasks are running (or about to) before any finishes
      for (int i = 0; i < kEach; ++i) ++total;
    });
  }
  start.Fire();
  wg.Wait();
  EXPECT_EQ(total, kTasks * kEach);
}

TEST(WaitGroup, AddAndDoneFromOtherThreads) {
  WaitGroup wg;
  std::atomic<int> done{0};
  wg.Add(3);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 3);
  wg.Wait();  // zero stays zero
}

TEST(WaitGroup, GoTakesMoveOnlyTasksAndReleasesThemBeforeWaitReturns) {
  WaitGroup wg;
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> weak = token;
  wg.Go([p = std::move(token), owned = std::make_unique<int>(2)] { EXPECT_EQ(*owned, 2); });
  wg.Wait();
  EXPECT_TRUE(weak.expired());
}

TEST(WaitGroup, FinishedThreadsAreJoinedNotAccumulated) {
  WaitGroup wg;
  std::size_t before = threadCount();
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 5; ++i) wg.Go([] {});
    wg.Wait();
  }
  EXPECT_LE(threadCount(), before);
}

TEST(WaitGroup, DestructorJoinsRunningTasks) {
  std::atomic<bool> finished{false};
  Signal release;
  {
    WaitGroup wg;
    wg.Go([&] {
      release.Wait();
      finished = true;
    });
    release.Fire();
  }
  EXPECT_TRUE(finished);
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative counter");
}

TEST(Signal, FireReleasesEveryWaiterOnce) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(1ms));
  std::atomic<int> woken{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&, copy = s] {
        copy.Wait();
        ++woken;
      });
    }
    s.Fire();
    s.Fire();  // idempotent
  }
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.WaitFor(0ms));
  EXPECT_TRUE(s.Wait(Context::Background()).has_value());
}

TEST(Signal, WaitWithContext) {
  Signal s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] { cancel(); });
  auto r = s.Wait(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  s.Fire();
  EXPECT_TRUE(s.Wait(ctx).has_value()) << "fired wins over a done context";
}

TEST(Signal, DoneChannelFiresInSelect) {
  Signal s;
  Chan<int> other(1);
  std::jthread firer([&] { s.Fire(); });
  bool closed = false;
  auto r = Select(Context::Background(), OnRecv(other, [](auto) {}),
                  OnRecv(s.Done(), [&](std::optional<std::monostate> v) { closed = !v; }));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace mirevo::base
