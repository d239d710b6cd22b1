#include "base/chan.h"

#include <cstdint>
#include <functional>
#include <random>
#include <thread>

#ifdef MIREVO_CHAN_FUTEX
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace mirevo::base {
namespace chan_detail {

#ifdef MIREVO_CHAN_FUTEX
// The futex calls directly: std::atomic's wait spins and yields before it sleeps.
void Sleeper::SleepUntilClaimed() {
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  for (;;) {
    int st = state.load(std::memory_order_acquire);
    if (st == kClaimed) return;
    if (st == kIdle && !state.compare_exchange_strong(st, kAsleep, std::memory_order_acquire))
      continue;
    syscall(SYS_futex, reinterpret_cast<int*>(&state), FUTEX_WAIT_PRIVATE, kAsleep, nullptr,
            nullptr, 0);
  }
}

void Sleeper::Wake() {
  if (owed) {
    syscall(SYS_futex, reinterpret_cast<int*>(&state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}
#else
void Sleeper::SleepUntilClaimed() {
  std::unique_lock lock(mu);
  int idle = kIdle;
  state.compare_exchange_strong(idle, kAsleep, std::memory_order_acquire);
  cv.wait(lock, [this] { return state.load(std::memory_order_acquire) == kClaimed; });
}

void Sleeper::Wake() {
  if (owed) cv.notify_one();
}
#endif

int WaitOrCancel(Waiter& w, const Context& ctx) {
  // Runs at once when ctx is already done. Stop() below waits for a running callback,
  // so the callback never outlives `w`.
  auto registration = ctx.OnCancel([&w] {
    Wakeups wake;
    w.Claim(
        kCanceled, [] { return true; }, wake);
  });
  int fired = w.Wait();
  registration.Stop();
  return fired;
}

namespace {

// A cheap per-thread generator: Select only needs an unbiased-enough starting point.
std::size_t randomBelow(std::size_t n) {
  thread_local std::minstd_rand gen(static_cast<std::uint_fast32_t>(
      std::hash<std::thread::id>{}(std::this_thread::get_id()) ^ std::random_device{}()));
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace
}  // namespace chan_detail

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("send on closed channel");
  return e;
}

Result<std::size_t> SelectCases(const Context& ctx, std::span<chan_detail::Case* const> cases) {
  if (auto e = ctx.Err()) return Fail(*e);
  const std::size_t n = cases.size();
  // Scanning from a random start is what keeps a busy channel from starving the others.
  const std::size_t start = n > 1 ? chan_detail::randomBelow(n) : 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = (start + k) % n;
    if (cases[i]->Poll()) {
      cases[i]->Deliver();
      return i;
    }
  }

  chan_detail::Waiter w;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = (start + k) % n;
    cases[i]->Enlist(w, static_cast<int>(i));
  }
  int fired = chan_detail::WaitOrCancel(w, ctx);
  for (auto* c : cases) c->Delist();
  if (fired == chan_detail::kCanceled) return Fail(*ctx.Err());
  auto i = static_cast<std::size_t>(fired);
  cases[i]->Deliver();
  return i;
}

}  // namespace mirevo::base
