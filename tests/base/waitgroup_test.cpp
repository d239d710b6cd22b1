#include "base/waitgroup.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/task_group.h"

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
    ASSERT_TRUE(wg.Go([&] {
      start.Wait();  // all tasks are running (or about to) before any finishes
      for (int i = 0; i < kEach; ++i) ++total;
    }));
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
  ASSERT_TRUE(
      wg.Go([p = std::move(token), owned = std::make_unique<int>(2)] { EXPECT_EQ(*owned, 2); }));
  wg.Wait();
  EXPECT_TRUE(weak.expired());
}

TEST(WaitGroup, FinishedThreadsAreJoinedNotAccumulated) {
  WaitGroup wg;
  // One round first: a sanitizer's runtime starts a thread of its own with the first one.
  ASSERT_TRUE(wg.Go([] {}));
  wg.Wait();
  std::size_t before = threadCount();
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(wg.Go([] {}));
    wg.Wait();
  }
  EXPECT_LE(threadCount(), before);
}

TEST(WaitGroup, DestructorJoinsRunningTasks) {
  std::atomic<bool> finished{false};
  Signal release;
  {
    WaitGroup wg;
    ASSERT_TRUE(wg.Go([&] {
      release.Wait();
      finished = true;
    }));
    release.Fire();
  }
  EXPECT_TRUE(finished);
}

// Runs in a child process that may not create threads: a user limit of no processes (as a
// user other than root, whom the limit does not bind). Starting a task reports the cause;
// the groups stay consistent, so their Wait() returns.
TEST(WaitGroupDeathTest, TaskThatCannotStartIsReportedAndNotCounted) {
  auto scenario = [] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);

    WaitGroup wg;
    std::atomic<bool> ran{false};
    auto st = wg.Go([&] { ran = true; });
    wg.Wait();
    if (st.has_value() || ran) std::_Exit(5);

    // A bounded group gives the slot back: the next attempt fails for the same cause
    // instead of finding the group full.
    TaskGroup group(Context::Background(), 1);
    if (group.Go([](const Context&) -> Status { return {}; }).has_value()) std::_Exit(6);
    auto again = group.TryGo([](const Context&) -> Status { return {}; });
    if (again.has_value()) std::_Exit(7);
    if (!group.Wait().has_value()) std::_Exit(8);

    std::fprintf(stderr, "%s\n%s\n", st.error().Text().c_str(), again.error().Text().c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0),
              "starting a task: Resource temporarily unavailable\n"
              "starting a task: Resource temporarily unavailable");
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
  const RealClock clock;
  EXPECT_FALSE(s.WaitFor(clock, 1ms));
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
  EXPECT_TRUE(s.WaitFor(clock, 0ms));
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

// The signal fires strictly before the context ends, racing with the waiter's own checks:
// whenever the waiter sees the context done, the signal has fired, and fired must win. The two
// threads spin on CPUs of their own so that the racer acts within the waiter's first steps.
TEST(Signal, FiredBeforeTheContextEndsAlwaysWins) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs to race";
  auto pinTo = [](int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  };
  struct Restore {
    cpu_set_t mask;
    ~Restore() { pthread_setaffinity_np(pthread_self(), sizeof mask, &mask); }
  } restore{allowed};

  constexpr int kRounds = 500;
  struct Round {
    Signal s;
    std::pair<Context, CancelFunc> scope = WithCancel(Context::Background());
  };
  std::vector<Round> rounds(kRounds);
  std::atomic<int> go{-1}, raced{-1};
  auto spinUntil = [](std::atomic<int>& v, int i) {
    for (int n = 0; v.load(std::memory_order_acquire) < i; ++n) {
      if (n > 10000) std::this_thread::yield();  // the other thread is not running: let it
    }
  };
  pinTo(cpus[0]);
  std::jthread racer([&] {
    pinTo(cpus[1]);
    for (int i = 0; i < kRounds; ++i) {
      spinUntil(go, i);
      rounds[i].s.Fire();
      rounds[i].scope.second();
      raced.store(i, std::memory_order_release);
    }
  });
  int lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    go.store(i, std::memory_order_release);
    if (!rounds[i].s.Wait(rounds[i].scope.first).has_value()) ++lost;
    spinUntil(raced, i);
  }
  EXPECT_EQ(lost, 0) << "rounds in which the context won over a signal fired before it ended";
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
