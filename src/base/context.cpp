#include "base/context.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace mirevo::base {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

struct Context::State {
  explicit State(bool can_end_ = true) : can_end(can_end_) {}
  ~State() { deadline_timer.Stop(); }  // in_parent unregisters itself

  // Constant after construction.
  // False for a context that no cancel function or deadline reaches: it never ends, so its
  // many users (every task on the background context) share no lock at all.
  const bool can_end;
  std::optional<TimePoint> deadline;
  const void* deadline_clock = nullptr;  // identity only: deadlines compare on one clock

  // State below is protected by mu.
  std::mutex mu;
  std::condition_variable cv;                 // done became true
  std::condition_variable callback_finished;  // running_id went back to 0
  // Written under mu, once err and cause are final; read without it to answer Done() and
  // to skip the lock while the context runs.
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::optional<Error> cause;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // not yet run, in registration order
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;  // the callback running now, 0 when none
  std::thread::id running_thread;
  // Registration in the parent and the deadline timer; released (outside mu) once done.
  CancelRegistration in_parent;
  ScheduledCall deadline_timer;

  void Cancel(const Error& e, const Error& c);
};

// Callbacks run one at a time, each with mu released, so that Stop() of one registration
// waits for that callback only (see CancelRegistration).
void Context::State::Cancel(const Error& e, const Error& c) {
  CancelRegistration parent_registration;
  ScheduledCall timer;
  assert(can_end);  // callbacks on a context that never ends were never kept
  std::unique_lock lock(mu);
  if (done.load(std::memory_order_relaxed)) return;
  err = e;
  cause = c;
  done.store(true, std::memory_order_release);
  parent_registration = std::move(in_parent);
  timer = std::move(deadline_timer);
  running_thread = std::this_thread::get_id();
  cv.notify_all();
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    running_id = node.key();
    lock.unlock();
    node.mapped()();
    node = {};  // what the callback holds goes before its Stop() returns
    lock.lock();
    running_id = 0;
    callback_finished.notify_all();
  }
  lock.unlock();
  timer.Stop();
  parent_registration.Stop();
}

// ---- CancelRegistration

CancelRegistration::CancelRegistration(std::shared_ptr<void> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration CancelRegistration::neverRuns() {
  CancelRegistration r;
  r.never_runs_ = true;
  return r;
}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_), never_runs_(o.never_runs_) {
  o.id_ = 0;
  o.never_runs_ = false;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    never_runs_ = o.never_runs_;
    o.id_ = 0;
    o.never_runs_ = false;
  }
  return *this;
}

bool CancelRegistration::Stop() {
  if (never_runs_) {
    never_runs_ = false;
    return true;
  }
  if (!state_) return false;
  auto s = std::static_pointer_cast<Context::State>(std::move(state_));
  state_.reset();
  std::function<void()> removed;  // destroyed after mu is released: it may hold anything
  std::unique_lock lock(s->mu);
  if (auto it = s->callbacks.find(id_); it != s->callbacks.end()) {
    removed = std::move(it->second);
    s->callbacks.erase(it);
    lock.unlock();
    return true;
  }
  if (s->running_thread != std::this_thread::get_id()) {
    s->callback_finished.wait(lock, [&] { return s->running_id != id_; });
  }
  return false;
}

// ---- CancelFunc

void CancelFunc::operator()() const {
  if (state_)
    std::static_pointer_cast<Context::State>(state_)->Cancel(ErrCanceled(), ErrCanceled());
}

void CancelFunc::operator()(Error cause) const {
  if (state_) std::static_pointer_cast<Context::State>(state_)->Cancel(ErrCanceled(), cause);
}

// ---- Context

Context Context::Background() {
  static const Context background(std::make_shared<State>(false));
  return background;
}

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return {};
}

std::optional<Error> Context::Cause() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done.load(); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!state_->can_end) return CancelRegistration::neverRuns();
  std::unique_lock lock(state_->mu);
  if (state_->done.load()) {
    lock.unlock();
    fn();
    return {};
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(state_, id);
}

std::pair<Context, CancelFunc> Context::derive(const Context& parent,
                                               std::optional<TimePoint> deadline,
                                               const base::Clock* clock) {
  auto child = std::make_shared<State>();
  child->deadline = parent.state_->deadline;
  child->deadline_clock = parent.state_->deadline_clock;
  // A parent's deadline on the same clock that comes first makes a timer of our own useless:
  // the parent's expiry reaches us with the same error.
  const bool own_deadline = deadline && (!child->deadline || child->deadline_clock != clock ||
                                         *deadline < *child->deadline);
  if (own_deadline) {
    child->deadline = deadline;
    child->deadline_clock = clock;
  }

  std::weak_ptr<State> weak = child;
  auto reg = parent.OnCancel([weak, parent_state = parent.state_.get()] {
    auto c = weak.lock();
    if (!c) return;
    // Called on the thread cancelling the parent, after its err and cause are final.
    std::optional<Error> e, cause;
    {
      std::lock_guard lock(parent_state->mu);
      e = parent_state->err;
      cause = parent_state->cause;
    }
    c->Cancel(*e, *cause);
  });
  {
    std::unique_lock lock(child->mu);
    if (!child->done.load()) {
      child->in_parent = std::move(reg);
    } else {
      lock.unlock();
      reg.Stop();
    }
  }
  if (own_deadline) {
    auto expire = [weak](base::Clock::TimePoint) {
      if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
    };
    // Fires at once, on this thread, when the deadline has passed.
    ScheduledCall timer = clock->AfterFunc(*deadline - clock->Now(), std::move(expire));
    std::unique_lock lock(child->mu);
    if (!child->done.load()) {
      child->deadline_timer = std::move(timer);
    } else {
      lock.unlock();
      timer.Stop();
    }
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::derive(parent, std::nullopt, nullptr);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline,
                                            const Clock& clock) {
  return Context::derive(parent, deadline, &clock);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout,
                                           const Clock& clock) {
  // A timeout further off than the clock can count (the longest a duration flag takes is
  // 2562047h) is no deadline in the past: it stops at the last time point there is.
  const Context::TimePoint now = clock.Now();
  const auto d = std::chrono::duration_cast<Clock::Duration>(timeout);
  const Context::TimePoint deadline =
      d > Context::TimePoint::max() - now ? Context::TimePoint::max() : now + d;
  return WithDeadline(parent, deadline, clock);
}

Context WithoutCancel(const Context&) { return Context(std::make_shared<Context::State>(false)); }

}  // namespace mirevo::base
