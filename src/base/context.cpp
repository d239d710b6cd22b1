#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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
  // Constant after construction.
  std::optional<Clock::time_point> deadline;

  // State below is protected by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  bool running_callbacks = false;
  std::thread::id running_thread;

  // Registration in the parent; released (outside mu) once this context is done.
  CancelRegistration in_parent;

  void Cancel(const Error& e, const Error& c);
};

void Context::State::Cancel(const Error& e, const Error& c) {
  std::map<std::uint64_t, std::function<void()>> to_run;
  CancelRegistration parent_registration;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = e;
    cause = c;
    to_run.swap(callbacks);
    parent_registration = std::move(in_parent);
    running_callbacks = true;
    running_thread = std::this_thread::get_id();
  }
  cv.notify_all();
  for (auto& [id, fn] : to_run) fn();
  {
    std::lock_guard lock(mu);
    running_callbacks = false;
  }
  cv.notify_all();
  parent_registration.Stop();
}

namespace {

// One process-wide thread that cancels contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Leaked on purpose: contexts may outlive static destruction.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto s = first->second.lock();
      queue_.erase(first);
      if (!s) continue;
      lock.unlock();
      s->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;  // guarded by mu_
};

}  // namespace

// ---- CancelRegistration

struct CancelRegistration::State {};

CancelRegistration::CancelRegistration(std::shared_ptr<void> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

bool CancelRegistration::Stop() {
  if (!state_) return false;
  auto s = std::static_pointer_cast<Context::State>(std::move(state_));
  state_.reset();
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id_) > 0) return true;
  // Already taken for running: wait until it has finished, unless we are inside it.
  if (s->running_callbacks && s->running_thread != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return !s->running_callbacks; });
  }
  return false;
}

// ---- CancelFunc

void CancelFunc::operator()() const {
  if (state_) std::static_pointer_cast<Context::State>(state_)->Cancel(ErrCanceled(), ErrCanceled());
}

void CancelFunc::operator()(Error cause) const {
  if (state_) std::static_pointer_cast<Context::State>(state_)->Cancel(ErrCanceled(), cause);
}

// ---- Context

Context Context::Background() {
  static const Context background(std::make_shared<State>());
  return background;
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return {};
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->done; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  if (state_->done) {
    lock.unlock();
    fn();
    return {};
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(state_, id);
}

std::pair<Context, CancelFunc> Context::derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<State>();
  child->deadline = parent.state_->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;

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
    std::lock_guard lock(child->mu);
    if (!child->done) child->in_parent = std::move(reg);
  }
  if (deadline) {
    if (*deadline <= Clock::now()) {
      child->Cancel(ErrDeadlineExceeded(), ErrDeadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(*deadline, child);
    }
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return Context::derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return Context::derive(parent, Context::Clock::now() + timeout);
}

Context WithoutCancel(const Context&) { return Context(std::make_shared<Context::State>()); }

}  // namespace mirevo::base
