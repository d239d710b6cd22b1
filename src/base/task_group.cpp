/*
 * Runs tasks under a shared cancellable context, with an optional cap on how many run at once.
 * Go() and TryGo() take a permit when there is a cap and hand the function to start(), whose
 * wrapper runs it, reports a failure to fail() and returns the permit. The first error cancels the
 * context, and Wait() returns it once the tasks are done.
 */
#include "base/task_group.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace mirevo::base {

// ---- Semaphore

Semaphore::Semaphore(std::size_t permits) : held_(permits == 0 ? 1 : permits) {}

Status Semaphore::Acquire(const Context& ctx) { return held_.Send(ctx, std::monostate{}); }

bool Semaphore::TryAcquire() { return held_.TrySend(std::monostate{}); }

void Semaphore::Release() {
  // Taking a value frees a slot, which the longest waiting Acquire() fills at once.
  if (!held_.TryRecv()) {
    std::fputs("Semaphore: released more than acquired\n", stderr);
    std::abort();
  }
}

// ---- TaskGroup

TaskGroup::TaskGroup(const Context& parent, std::size_t limit)
    : TaskGroup(WithCancel(parent), limit) {}

TaskGroup::TaskGroup(std::pair<Context, CancelFunc> scope, std::size_t limit)
    : ctx_(std::move(scope.first)), cancel_(std::move(scope.second)) {
  if (limit > 0) slots_.emplace(limit);
}

TaskGroup::~TaskGroup() { cancel_(); }

Status TaskGroup::Go(std::move_only_function<Status(const Context&)> fn) {
  if (slots_) {
    if (auto s = slots_->Acquire(ctx_); !s) return s;
  } else if (auto s = ctx_.Check(); !s) {
    return s;
  }
  return start(std::move(fn));
}

Result<bool> TaskGroup::TryGo(std::move_only_function<Status(const Context&)> fn) {
  if (auto s = ctx_.Check(); !s) return Fail(s.error());
  if (slots_ && !slots_->TryAcquire()) return false;
  if (auto s = start(std::move(fn)); !s) return Fail(s.error());
  return true;
}

// With a limit set, the caller must already hold a permit; it goes back here either when the task
// ends or when it could not be started.
Status TaskGroup::start(std::move_only_function<Status(const Context&)> fn) {
  auto started = tasks_.Go([this, fn = std::move(fn)]() mutable {
    Status s = fn(ctx_);
    // Frees what the function captured before the permit goes back.
    fn = nullptr;
    if (!s) fail(s.error());
    if (slots_) slots_->Release();
  });
  if (!started && slots_) slots_->Release();
  return started;
}

void TaskGroup::fail(const Error& e) {
  {
    MutexLock lock(mu_);
    if (first_err_) return;
    first_err_ = e;
  }
  // Runs after mu_ is released, so nothing that cancellation triggers runs under the lock.
  cancel_(e);
}

Status TaskGroup::Wait() {
  tasks_.Wait();
  cancel_();
  MutexLock lock(mu_);
  if (first_err_) return Fail(*first_err_);
  return {};
}

}  // namespace mirevo::base
