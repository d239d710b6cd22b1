#include "base/waitgroup.h"

#include <cstdio>
#include <cstdlib>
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

void WaitGroup::Go(std::move_only_function<void()> fn) {
  reap();
  std::lock_guard lock(mu_);
  ++count_;
  Task& task = tasks_.emplace_back();
  task.thread = std::jthread([this, &task, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what the task holds is released before Wait() returns
    std::lock_guard lock(mu_);
    task.finished = true;
    if (--count_ == 0) cv_.notify_all();
  });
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
  if (Fired()) return {};
  auto r = done_.Recv(ctx);
  if (!r) return Fail(r.error());
  return {};
}

bool Signal::WaitFor(std::chrono::steady_clock::duration limit) const {
  if (Fired()) return true;
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  bool fired = Wait(ctx).has_value();
  cancel();
  return fired;
}

}  // namespace mirevo::base
