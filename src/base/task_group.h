#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/waitgroup.h"

namespace mirevo::base {

// A counting semaphore whose wait can be given up through a context. Waiters are served in
// the order they came. Thread-safe. Not copyable: share it by reference.
class Semaphore {
 public:
  // A semaphore with `permits` permits (at least 1).
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a permit, blocking while none is free; fails with the context's error when `ctx`
  // is (or becomes) done first, and then holds nothing.
  Status Acquire(const Context& ctx);
  // Takes a permit when one is free now; false otherwise.
  bool TryAcquire();
  // Gives back a permit taken by Acquire() or TryAcquire(). Giving back more than were taken
  // is a programming error and aborts the process.
  void Release();

 private:
  Chan<std::monostate> held_;  // one value per permit taken; its capacity is the permit count
};

// Tasks that share one context, in the manner of Go's errgroup: the first task to fail
// cancels the context of the others (with its error as the cause), and Wait() returns that
// error. With a limit, at most that many tasks run at once and Go() waits for a free slot,
// so a flood of requests cannot start unbounded threads. Used once: after Wait(), nothing
// more starts. Thread-safe; Go() may be called from the tasks themselves.
class TaskGroup {
 public:
  // Tasks run with a child of `parent`. `limit` bounds how many run at once; 0 is no bound.
  explicit TaskGroup(const Context& parent, std::size_t limit = 0);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the group's context and joins every task. Must not run on one of them.
  ~TaskGroup();

  // The context the tasks receive.
  const Context& Ctx() const { return ctx_; }

  // Runs `fn(Ctx())` on a new thread, first waiting for a free slot when the group is full.
  // Starts nothing and fails with the context's error when the group's context is (or
  // becomes, while waiting) done, or with the cause when no thread can be created.
  [[nodiscard]] Status Go(std::move_only_function<Status(const Context&)> fn);
  // Go() without waiting: false (and `fn` dropped) when the group is full right now.
  [[nodiscard]] Result<bool> TryGo(std::move_only_function<Status(const Context&)> fn);

  // Waits for every task, cancels the group's context, and returns the first error a task
  // returned; success when none failed.
  Status Wait();

 private:
  TaskGroup(std::pair<Context, CancelFunc> scope, std::size_t limit);
  // Starts a task that holds a slot already (when the group is bounded).
  Status start(std::move_only_function<Status(const Context&)> fn);
  void fail(const Error& e);

  // Constant after construction.
  Context ctx_;
  CancelFunc cancel_;
  std::optional<Semaphore> slots_;  // present when bounded

  Mutex mu_;
  std::optional<Error> first_err_ GUARDED_BY(mu_);

  // Last, so that its destructor joins the tasks while the members above still exist.
  WaitGroup tasks_;
};

}  // namespace mirevo::base
