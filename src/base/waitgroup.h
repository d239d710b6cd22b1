#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace mirevo::base {

class Clock;

// Counts tasks still running, in the manner of Go's sync.WaitGroup, and optionally owns their
// threads. Thread-safe. Not copyable: share it by reference.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  // Joins every thread started with Go(); blocks while any of them still runs.
  // Must not run on one of those threads.
  ~WaitGroup();

  // Adds `n` (which may be negative) to the counter. Taking the counter below zero is a
  // programming error and aborts the process.
  void Add(std::int64_t n);
  // Add(-1).
  void Done() { Add(-1); }
  // Blocks until the counter is zero.
  void Wait();

  // Runs `fn` on a new thread owned by this group, counted until it returns. Threads of
  // finished tasks are joined by later Go() and Wait() calls, so a long-lived group does not
  // accumulate them. Fails, counting and running nothing, when no thread can be created.
  [[nodiscard]] Status Go(std::move_only_function<void()> fn);

 private:
  struct Task {
    std::jthread thread;
    bool finished = false;  // guarded by WaitGroup::mu_
  };

  // Joins the threads of finished tasks.
  void reap();

  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;  // guarded by mu_
  std::list<Task> tasks_;   // guarded by mu_; a list, so a running task's entry never moves
};

// A one-shot event: it starts unfired and, once fired, stays fired. A handle: copies share
// one event. Thread-safe.
class Signal {
 public:
  Signal() : done_(0) {}

  // Fires the event and releases every waiter; later calls do nothing.
  void Fire() const { done_.Close(); }
  // True once fired.
  bool Fired() const { return done_.Closed(); }
  // Blocks until fired.
  void Wait() const;
  // Blocks until fired or `ctx` is done: success once fired (even when ctx is done too),
  // else the context's error.
  Status Wait(const Context& ctx) const;
  // Blocks until fired or `limit` has passed on `clock`; returns Fired().
  bool WaitFor(const Clock& clock, std::chrono::nanoseconds limit) const;
  // A channel that is closed once the event fires, for Select (OnRecv fires with nullopt).
  // For receiving only: nothing is ever sent on it.
  Chan<std::monostate> Done() const { return done_; }

 private:
  Chan<std::monostate> done_;
};

}  // namespace mirevo::base
