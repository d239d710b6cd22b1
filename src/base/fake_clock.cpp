/*
 * Keeps a settable time and a queue of timers under one mutex, and fires due timers on the thread
 * that moves the time. Advance() and Set() hold advance_mu_ for the whole move, then take mu,
 * which advanceTo() drops around each firing. Arming a timer notifies a condition variable, which
 * wakes WaitForTimers().
 */
#include "base/fake_clock.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/timer_queue.h"

namespace mirevo::base {

struct FakeClock::State final : clock_detail::TimerQueue {
  explicit State(TimePoint start) : now(start) {}

  void armedLocked(bool) override { armed.notify_all(); }

  std::condition_variable armed;  // notified whenever a timer is armed; waited on with mu
  TimePoint now;                  // guarded by mu
};

namespace {

Clock::TimePoint timePoint(const clock_detail::TimerKey& key) {
  return Clock::TimePoint(
      std::chrono::duration_cast<Clock::Duration>(std::chrono::nanoseconds(key.first)));
}

}  // namespace

FakeClock::FakeClock(TimePoint start) : s_(std::make_shared<State>(start)) {}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(s_->mu);
  return s_->now;
}

Chan<Clock::TimePoint> FakeClock::After(Duration d) const {
  Chan<TimePoint> ch(1);
  if (d <= Duration::zero()) {
    // Now() locks mu itself, so this branch must come before the lock below.
    ch.TrySend(Now());
    return ch;
  }
  std::lock_guard lock(s_->mu);
  (void)s_->AddLocked(clock_detail::Ticks(s_->now + d),
                      clock_detail::TimerEntry{ch.MakeWeak(), nullptr});
  return ch;
}

ScheduledCall FakeClock::AfterFunc(Duration d, std::move_only_function<void(TimePoint)> fn) const {
  if (d <= Duration::zero()) {
    fn(Now());
    return {};
  }
  std::lock_guard lock(s_->mu);
  return s_->AddLocked(clock_detail::Ticks(s_->now + d),
                       clock_detail::TimerEntry{{}, std::move(fn)});
}

void FakeClock::Advance(Duration d) {
  std::lock_guard turn(advance_mu_);
  advanceTo(Now() + d);
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard turn(advance_mu_);
  advanceTo(t);
}

// Requires advance_mu_. Each timer fires with mu released, so that what it runs (a context's
// callbacks, say) may read the clock and arm or stop timers.
void FakeClock::advanceTo(TimePoint t) {
  std::unique_lock lock(s_->mu);
  // The queue is read afresh each round: moving from 0s to 10s, a timer firing at 3s may arm one
  // for 5s later, which then fires at 8s in this same call.
  while (auto due = s_->PopDueLocked(clock_detail::Ticks(t))) {
    const TimePoint when = timePoint(due->first);
    s_->now = std::max(s_->now, when);
    lock.unlock();
    due->second.Fire(when);
    // Destroys the entry while mu is free, as destructors of captured objects may call back into
    // the clock.
    due.reset();
    lock.lock();
  }
  // Covers the stretch after the last deadline, and is the only step that can move time backwards.
  s_->now = t;
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(s_->mu);
  return s_->SweepLocked();
}

std::optional<Clock::TimePoint> FakeClock::NextTimer() const {
  std::lock_guard lock(s_->mu);
  if (s_->SweepLocked() == 0) return std::nullopt;
  return timePoint(s_->timers.begin()->first);
}

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(s_->mu);
  // The predicate is tested before waiting, so timers armed earlier count, and once more when the
  // limit passes.
  return s_->armed.wait_for(lock, limit, [&] { return s_->SweepLocked() >= n; });
}

}  // namespace mirevo::base
