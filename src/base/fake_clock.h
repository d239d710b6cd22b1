#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace mirevo::base {

// A clock that only moves when the test moves it. Timers fire during Advance() and Set(), on
// the test's thread, so a loop under test can be driven step by step:
//
//   clock.WaitForTimers(1);   // the loop has armed its timer
//   clock.Advance(3s);        // and now it fires
//
// Thread-safe.
class FakeClock final : public Clock {
 public:
  // Starts at `start` (a fixed instant by default, so test output is reproducible).
  explicit FakeClock(TimePoint start = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} +
                                       std::chrono::hours{3});

  TimePoint Now() const override;
  // The timer fires when the clock reaches now + d; with d <= 0 the channel holds now at once.
  Chan<TimePoint> After(Duration d) const override;

  // Moves the clock forward by `d`, firing every timer that comes due, earliest first (ties in
  // the order they were armed); each timer's channel receives its own deadline. Timers armed
  // meanwhile by other threads count from the new time.
  void Advance(Duration d);
  // Moves the clock to `t` (backwards too, which fires nothing), firing timers as Advance does.
  void Set(TimePoint t);

  // Number of armed timers that have not fired and whose channel is still held.
  std::size_t PendingTimers() const;
  // The earliest deadline among those timers.
  std::optional<TimePoint> NextTimer() const;
  // Blocks until PendingTimers() >= n; returns false if `limit` (real time) passes first,
  // which only happens when the code under test never arms them.
  bool WaitForTimers(std::size_t n,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) const;

 private:
  using Key = std::pair<TimePoint, std::uint64_t>;  // deadline, then arming order

  void advanceTo(TimePoint t);
  std::size_t pendingLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable armed_;  // notified whenever a timer is armed
  TimePoint now_;                          // guarded by mu_
  mutable std::map<Key, Chan<TimePoint>::Weak> timers_;  // guarded by mu_
  mutable std::uint64_t next_seq_ = 0;                   // guarded by mu_
};

}  // namespace mirevo::base
