#include "base/fake_clock.h"

#include <algorithm>

namespace mirevo::base {

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Chan<Clock::TimePoint> FakeClock::After(Duration d) const {
  Chan<TimePoint> ch(1);
  std::lock_guard lock(mu_);
  if (d <= Duration::zero()) {
    ch.TrySend(now_);
    return ch;
  }
  timers_.emplace(Key{now_ + d, next_seq_++}, ch.MakeWeak());
  armed_.notify_all();
  return ch;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  advanceTo(now_ + d);
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  advanceTo(t);
}

// Requires mu_. Firing under the lock keeps the order strict; TrySend never blocks.
void FakeClock::advanceTo(TimePoint t) {
  while (!timers_.empty() && timers_.begin()->first.first <= t) {
    auto first = timers_.begin();
    TimePoint when = first->first.first;
    Chan<TimePoint> ch = first->second.Lock();
    timers_.erase(first);
    now_ = std::max(now_, when);
    if (ch) ch.TrySend(when);
  }
  now_ = t;
}

std::size_t FakeClock::pendingLocked() const {
  std::erase_if(timers_, [](const auto& entry) { return !entry.second.Lock(); });
  return timers_.size();
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return pendingLocked();
}

std::optional<Clock::TimePoint> FakeClock::NextTimer() const {
  std::lock_guard lock(mu_);
  if (pendingLocked() == 0) return std::nullopt;
  return timers_.begin()->first.first;
}

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mu_);
  return armed_.wait_for(lock, limit, [&] { return pendingLocked() >= n; });
}

}  // namespace mirevo::base
