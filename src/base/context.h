#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace mirevo::base {

class Clock;

// Sentinels reported by Context::Err().
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context;

// Unregisters an on-cancel callback when destroyed (or on Stop()), with the meaning of
// std::stop_callback's destructor: after Stop() returns the callback is not running and will
// never run. Stop() waits only while this very callback runs on another thread; it never
// waits for the context's other callbacks, and never when called from inside the callback.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Stop(); }
  // Returns true when the callback was removed before it started.
  bool Stop();

 private:
  friend class Context;
  struct State;
  CancelRegistration(std::shared_ptr<void> state, std::uint64_t id);
  // A callback on a context that never ends: it is never run, so Stop() removes it in time.
  static CancelRegistration neverRuns();
  std::shared_ptr<void> state_;
  std::uint64_t id_ = 0;
  bool never_runs_ = false;  // until stopped
};

// Cancels the context it came with; the first call wins, later calls do nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;             // cancel with "context canceled"
  void operator()(Error cause) const;  // cancel with "context canceled" and this cause

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

// A cancellation scope shared by the tasks of one piece of work: cancel, deadline,
// cause, parent/child propagation and callbacks that run on cancellation (so that
// blocking I/O can be interrupted). Cheap to copy; all copies share one state.
// Thread-safe.
//
// Callbacks registered with OnCancel() must not block: they run on the thread that cancels,
// which may be a cancel function's caller holding its own locks, a parent's cancellation, or
// the thread that keeps a clock's timers when a deadline passes (where every other timer
// waits for them). Take no lock that may be held while cancelling, wait for nothing, and hand
// longer work to a task.
//
// A context and everything it holds (its deadline timer, its place in the parent) are
// released as soon as it is cancelled, or when its last copy and cancel function are gone.
class Context {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // ErrCanceled() or ErrDeadlineExceeded() once done; nullopt while live.
  std::optional<Error> Err() const;
  // Status form of Err(): success while live.
  Status Check() const;
  // The cause given to the cancel function, else Err(); nullopt while live.
  std::optional<Error> Cause() const;
  // The deadline, when this context or an ancestor has one, on the base::Clock that drives it.
  std::optional<TimePoint> Deadline() const;

  // Blocks until done. A wait with a limit is a wait on a child with a deadline.
  void Wait() const;

  // Runs `fn` once when the context is cancelled, on the cancelling thread (at once, on this
  // thread, when it is already done). `fn` must not block (see above).
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                                     const base::Clock& clock);
  friend Context WithoutCancel(const Context& parent);

  // Implementation detail, shared with the cancel function and registrations.
  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static std::pair<Context, CancelFunc> derive(const Context& parent,
                                               std::optional<TimePoint> deadline,
                                               const base::Clock* clock);
  std::shared_ptr<State> state_;
};

// A child cancelled by its cancel function or with its parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled with ErrDeadlineExceeded() when `clock` reaches `deadline`
// (at once when it has). A parent's earlier deadline on the same clock stays in force.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline,
                                            const Clock& clock);
// WithDeadline() at `timeout` from now on `clock`.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                           const Clock& clock);
// A context that is never cancelled (for clean-up work that must outlive a cancelled parent).
Context WithoutCancel(const Context& parent);

}  // namespace mirevo::base
