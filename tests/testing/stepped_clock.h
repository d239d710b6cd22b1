#pragma once

#include <chrono>
#include <utility>

#include "base/fake_clock.h"

namespace mirevo::testing {

// A fake clock whose wall reading can be stepped apart from its monotonic reading, the way
// NTP or a user sets the system clock: Now() is the fake clock's time plus `wall_offset`, while
// Monotonic() and the timers follow the fake clock alone. Move time with `fake`.
class SteppedClock final : public base::Clock {
 public:
  TimePoint Now() const override { return fake.Now() + wall_offset; }
  Duration Monotonic() const override { return fake.Monotonic(); }
  base::Chan<TimePoint> After(Duration d) const override { return fake.After(d); }
  base::ScheduledCall AfterFunc(Duration d,
                                std::move_only_function<void(TimePoint)> fn) const override {
    return fake.AfterFunc(d, std::move(fn));
  }

  base::FakeClock fake;
  Duration wall_offset{0};
};

}  // namespace mirevo::testing
