#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/chan.h"

namespace mirevo::base {

namespace clock_detail {
class TimerQueue;
// Where a timer sits in its clock's queue: due time in nanoseconds, then arming order.
using TimerKey = std::pair<std::int64_t, std::uint64_t>;
}  // namespace clock_detail

// A call scheduled with Clock::AfterFunc. Dropping the handle leaves the call scheduled;
// Stop() cancels it. Copies refer to the same call. Thread-safe.
class ScheduledCall {
 public:
  ScheduledCall() = default;
  // Cancels the call if it has not started and releases what it holds at once; true when this
  // prevented it. Never waits for a call that is running, so it may be called from anywhere,
  // the call itself included. Later calls (and a call on an empty handle) return false.
  bool Stop();

 private:
  friend class clock_detail::TimerQueue;
  ScheduledCall(std::weak_ptr<clock_detail::TimerQueue> queue, clock_detail::TimerKey key)
      : queue_(std::move(queue)), key_(key) {}
  std::weak_ptr<clock_detail::TimerQueue> queue_;
  clock_detail::TimerKey key_{};
};

// The source of time for code whose behaviour depends on it, so that tests can swap in a
// FakeClock (base/fake_clock.h) instead of sleeping.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::system_clock::duration;

  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual TimePoint Now() const = 0;
  // A reading that never steps back, for measuring how long something took: only the
  // difference between two readings means anything.
  virtual Duration Monotonic() const = 0;
  // A channel of capacity 1 that receives the time once `d` has passed (at once when `d` is
  // zero or negative). Dropping every copy of the channel abandons the timer.
  virtual Chan<TimePoint> After(Duration d) const = 0;
  // Calls `fn` with the time once `d` has passed (at once, on this thread, when `d` is zero or
  // negative). The call runs on the thread that keeps this clock's timers, so it must not
  // block: every other timer of the clock waits for it.
  virtual ScheduledCall AfterFunc(Duration d,
                                  std::move_only_function<void(TimePoint)> fn) const = 0;
};

// The system's clock, made once by the executable's entry point and passed down. Timers of
// every instance are kept by one shared background thread, started on first use, that never
// keeps the process from exiting; an abandoned After() timer costs a few bytes until its time
// comes (or a later sweep). Thread-safe.
class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  // The monotonic clock's reading.
  Duration Monotonic() const override;
  // Durations are measured on the monotonic clock, so wall-clock steps do not stretch them.
  Chan<TimePoint> After(Duration d) const override;
  ScheduledCall AfterFunc(Duration d, std::move_only_function<void(TimePoint)> fn) const override;
};

// A timer that can be stopped and re-armed, for loops that keep one deadline and move it:
// in the manner of Go's time.Timer, with the guarantee that no value from before a Stop() or
// Reset() is ever received after it returns. Not copyable; C() may be copied into a Select.
// The clock must outlive the timer. Thread-safe.
class Timer {
 public:
  // An unarmed timer: C() never delivers until Reset().
  explicit Timer(const Clock& clock);
  // A timer armed to fire once `d` has passed.
  Timer(const Clock& clock, Clock::Duration d);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Stops the timer.
  ~Timer();

  // The channel (capacity 1) that receives the time when the timer fires.
  const Chan<Clock::TimePoint>& C() const { return ch_; }
  // Disarms the timer and drops a value it delivered that nobody has received yet. Returns
  // true when that prevented a delivery, false when the timer was not armed or its value
  // had been received already.
  bool Stop();
  // Stop(), then arms the timer to fire once `d` has passed; returns what Stop() returned.
  bool Reset(Clock::Duration d);

 private:
  struct State {
    std::mutex mu;
    std::uint64_t generation = 0;  // guarded by mu; bumped by Stop so a stale call delivers nothing
    ScheduledCall call;            // guarded by mu
  };

  const Clock& clock_;
  const Chan<Clock::TimePoint> ch_;
  const std::shared_ptr<State> state_;
};

}  // namespace mirevo::base
