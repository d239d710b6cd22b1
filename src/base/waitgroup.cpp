#include "base/waitgroup.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace mirevo::base {

WaitGroup::~WaitGroup() {
  // Each jthread joins as its entry is destroyed. A running task touches mu_ when it ends
  // and may start further tasks, hence the loop, all before mu_ goes away.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      tasks.swap(tasks_);
    }
    tasks.clear();
  }
}

void WaitGroup::Add(std::int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }
  reap();
}

Status WaitGroup::Go(std::move_only_function<void()> fn) {
  reap();
  std::lock_guard lock(mu_);
  auto task = tasks_.emplace(tasks_.end());
  try {
    // The task ends by taking mu_, so it cannot finish before it is counted below.
    task->thread = std::jthread([this, task, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what the task holds is released before Wait() returns
      std::lock_guard lock(mu_);
      task->finished = true;
      if (--count_ == 0) cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    tasks_.erase(task);
    if (e.code().category() == std::system_category() ||
        e.code().category() == std::generic_category()) {
      return Fail(OsError("starting a task", e.code().value()));
    }
    return Fail(Errorf("starting a task: {}", e.what()));
  }
  ++count_;
  return {};
}

void WaitGroup::reap() {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  // Their threads are past the last use of mu_; joining them here only waits for the exit.
  finished.clear();
}

void Signal::Wait() const { (void)done_.Recv(Context::Background()); }

Status Signal::Wait(const Context& ctx) const {
  // A receive fails when the context is done even if the signal has fired too; fired wins.
  auto r = done_.Recv(ctx);
  if (r || Fired()) return {};
  return Fail(r.error());
}

bool Signal::WaitFor(const Clock& clock, std::chrono::nanoseconds limit) const {
  if (Fired()) return true;
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit, clock);
  bool fired = Wait(ctx).has_value();
  cancel();
  return fired;
}

}  // namespace mirevo::base
