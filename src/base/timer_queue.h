#pragma once

// The ordered set of armed timers shared by RealClock and FakeClock. Internal to base.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace mirevo::base::clock_detail {

// One armed timer: After() fires into a channel that nobody else keeps alive, AfterFunc()
// calls a function.
struct TimerEntry {
  Chan<Clock::TimePoint>::Weak ch;
  std::move_only_function<void(Clock::TimePoint)> fn;

  // False for an After() timer whose channel is gone: it can be dropped unfired.
  bool Live() const { return fn || ch.Lock(); }
  // Delivers `t`. Runs with no lock held.
  void Fire(Clock::TimePoint t) {
    if (fn) {
      fn(t);
    } else if (auto c = ch.Lock()) {
      c.TrySend(t);
    }
  }
};

// Owned through a shared_ptr so that ScheduledCall handles can outlive the clock.
// Entries are always destroyed outside mu: a function's captures may run arbitrary
// destructors, which may stop other timers of this queue.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  virtual ~TimerQueue() = default;

  // Arms `e` to fire at `due` (nanoseconds on the owner's time line).
  ScheduledCall Add(std::int64_t due, TimerEntry e) {
    std::lock_guard lock(mu);
    return AddLocked(due, std::move(e));
  }
  // Add() for a caller that holds mu.
  ScheduledCall AddLocked(std::int64_t due, TimerEntry e) {
    const TimerKey key{due, next_seq++};
    const bool earliest = timers.empty() || key < timers.begin()->first;
    timers.emplace(key, std::move(e));
    armedLocked(earliest);
    return ScheduledCall(weak_from_this(), key);
  }

  // Removes the timer at `key`; true when it was still armed.
  bool Cancel(const TimerKey& key) {
    std::optional<decltype(timers)::node_type> node;
    {
      std::lock_guard lock(mu);
      auto it = timers.find(key);
      if (it == timers.end()) return false;
      node = timers.extract(it);
    }
    return true;
  }

  // Takes out the earliest timer when it is due at or before `t`. Requires mu.
  std::optional<std::pair<TimerKey, TimerEntry>> PopDueLocked(std::int64_t t) {
    if (timers.empty() || timers.begin()->first.first > t) return std::nullopt;
    auto node = timers.extract(timers.begin());
    return std::pair<TimerKey, TimerEntry>(node.key(), std::move(node.mapped()));
  }

  // Drops the After() timers whose channel is gone; returns how many timers remain.
  // Requires mu. The dropped entries hold nothing but a dead weak reference.
  std::size_t SweepLocked() {
    std::erase_if(timers, [](const auto& entry) { return !entry.second.Live(); });
    return timers.size();
  }

  std::mutex mu;
  std::map<TimerKey, TimerEntry> timers;  // guarded by mu
  std::uint64_t next_seq = 0;             // guarded by mu

 protected:
  // Told (under mu) that a timer was armed; `earliest` when it is now the first one due.
  virtual void armedLocked(bool earliest) = 0;
};

// Nanoseconds since the epoch of `t`'s clock, the time line of a TimerQueue.
template <typename TimePointT>
std::int64_t Ticks(TimePointT t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace mirevo::base::clock_detail
