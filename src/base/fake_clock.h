#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace mirevo::base {

// A clock that only moves when the test moves it. Timers fire during Advance() and Set(), on
// the test's thread, so a loop under test can be driven step by step:
//
//   clock.WaitForTimers(1);   // the loop has armed its timer
//   clock.Advance(3s);        // and now it fires
//
// Thread-safe. Handles and contexts armed on it may outlive it (their timers then never fire).
class FakeClock final : public Clock {
 public:
  // Starts at `start` (a fixed instant by default, so test output is reproducible).
  explicit FakeClock(TimePoint start = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} +
                                       std::chrono::hours{3});

  TimePoint Now() const override;
  // Now() since the epoch: it moves only when the test moves the clock.
  Duration Monotonic() const override { return Now().time_since_epoch(); }
  // The timer fires when the clock reaches now + d; with d <= 0 the channel holds now at once.
  Chan<TimePoint> After(Duration d) const override;
  // As After(), but calls `fn` with the timer's deadline, on the thread moving the clock.
  ScheduledCall AfterFunc(Duration d, std::move_only_function<void(TimePoint)> fn) const override;

  // Moves the clock forward by `d`, firing every timer that comes due, earliest first (ties in
  // the order they were armed); each timer receives its own deadline, and Now() reads that
  // deadline while it fires. Timers armed meanwhile (by a firing function, or by other threads)
  // count from that moment and fire in the same call when they come due by its end. Calls from
  // several threads take turns. Must not be called from a function the clock is firing.
  void Advance(Duration d);
  // Moves the clock to `t` (backwards too, which fires nothing), firing timers as Advance does.
  void Set(TimePoint t);

  // Number of armed timers that have not fired: AfterFunc() calls not stopped, and After()
  // timers whose channel is still held.
  std::size_t PendingTimers() const;
  // The earliest deadline among those timers.
  std::optional<TimePoint> NextTimer() const;
  // Blocks until PendingTimers() >= n; returns false if `limit` (real time) passes first,
  // which only happens when the code under test never arms them.
  bool WaitForTimers(std::size_t n,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) const;

 private:
  struct State;

  void advanceTo(TimePoint t);

  std::mutex advance_mu_;  // held through one Advance()/Set(), so firings never interleave
  const std::shared_ptr<State> s_;
};

}  // namespace mirevo::base
