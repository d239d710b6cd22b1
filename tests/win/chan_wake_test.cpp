// Every wake-up of a blocked channel operation must arrive. Ping-pong over rendezvous channels
// wakes a sleeping owner on every hand-over, so one lost wake-up stops the exchange for good.
// windows-check sources: src/base/chan.cpp src/base/context.cpp src/base/clock.cpp src/base/error.cpp

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/chan.h"
#include "check.h"

namespace {

using namespace std::chrono_literals;
using mirevo::base::Chan;
using mirevo::base::Context;

WIN_TEST(PingPongNeverStalls) {
  const Context bg = Context::Background();
  Chan<int> ping(0), pong(0);
  std::atomic<long> rounds{0};
  std::atomic<bool> done{false};
  const char* env = std::getenv("CHAN_WAKE_ROUNDS");
  const long want = env ? std::atol(env) : 20000;
  // Watchdog: no progress for 10 s is a lost wake-up (both sides asleep, nothing owed).
  std::thread watchdog([&] {
    long last = -1;
    while (!done) {
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(100ms);
      if (done) return;
      long now = rounds.load();
      if (now == last) {
        std::fprintf(stderr, "stalled after %ld round trips: a wake-up was lost\n", now);
        std::fflush(stderr);
        ExitProcess(3);
      }
      last = now;
    }
  });
  std::thread echo([&] {
    for (;;) {
      auto v = ping.Recv(bg);
      if (!v || !v->has_value()) return;
      (void)pong.Send(bg, **v + 1);
    }
  });
  for (long n = 0; n < want; ++n) {
    REQUIRE(ping.Send(bg, static_cast<int>(n)).has_value());
    auto r = pong.Recv(bg);
    REQUIRE(r.has_value() && r->has_value() && **r == n + 1);
    rounds = n + 1;
  }
  ping.Close();
  echo.join();
  done = true;
  watchdog.join();
  std::fprintf(stderr, "%ld round trips\n", rounds.load());
}

}  // namespace
