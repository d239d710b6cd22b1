#pragma once

#include <chrono>

#include "base/chan.h"

namespace mirevo::base {

// The source of time for code whose behaviour depends on it, so that tests can swap in a
// FakeClock (base/fake_clock.h) instead of sleeping.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::system_clock::duration;

  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual TimePoint Now() const = 0;
  // A channel of capacity 1 that receives the time once `d` has passed (at once when `d` is
  // zero or negative). Dropping every copy of the channel abandons the timer.
  virtual Chan<TimePoint> After(Duration d) const = 0;
};

// The system's clock. Timers are kept by one shared background thread, started on first
// use, that never keeps the process from exiting; an abandoned timer costs a few bytes
// until its time comes (or a later sweep). Thread-safe.
class RealClock final : public Clock {
 public:
  // A process-wide instance, for code given no clock.
  static RealClock& Instance();

  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  // Durations are measured on the monotonic clock, so wall-clock steps do not stretch them.
  Chan<TimePoint> After(Duration d) const override;
};

}  // namespace mirevo::base
