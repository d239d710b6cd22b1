#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace mirevo::base {
namespace {

using Steady = std::chrono::steady_clock;

// The one thread that fires every RealClock timer.
class TimerThread {
 public:
  static TimerThread& Get() {
    // Leaked on purpose: timers may be armed during static destruction; the detached thread
    // only ever touches this object.
    static TimerThread* timers = new TimerThread();
    return *timers;
  }

  void Add(Steady::time_point when, Chan<Clock::TimePoint>::Weak ch) {
    std::lock_guard lock(mu_);
    if (timers_.size() >= sweep_at_) sweepLocked();
    bool earliest = timers_.empty() || when < timers_.begin()->first;
    timers_.emplace(when, std::move(ch));
    if (earliest) cv_.notify_one();
  }

 private:
  TimerThread() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      // A copy: the entry may be swept away while the lock is released during the wait.
      const Steady::time_point when = first->first;
      if (Steady::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      Chan<Clock::TimePoint> ch = first->second.Lock();
      timers_.erase(first);
      lock.unlock();
      if (ch) ch.TrySend(std::chrono::system_clock::now());
      lock.lock();
    }
  }

  // Drops timers whose channel nobody holds any more. Sweeping only when the map has doubled
  // since the last sweep keeps the cost per Add constant on average while bounding the map
  // by twice the number of live timers.
  void sweepLocked() {
    std::erase_if(timers_, [](const auto& entry) { return !entry.second.Lock(); });
    sweep_at_ = std::max<std::size_t>(kMinSweep, 2 * timers_.size());
  }

  static constexpr std::size_t kMinSweep = 64;

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Steady::time_point, Chan<Clock::TimePoint>::Weak> timers_;  // guarded by mu_
  std::size_t sweep_at_ = kMinSweep;                                        // guarded by mu_
};

}  // namespace

RealClock& RealClock::Instance() {
  static RealClock clock;
  return clock;
}

Chan<Clock::TimePoint> RealClock::After(Duration d) const {
  Chan<TimePoint> ch(1);
  if (d <= Duration::zero()) {
    ch.TrySend(Now());
  } else {
    TimerThread::Get().Add(Steady::now() + std::chrono::ceil<Steady::duration>(d), ch.MakeWeak());
  }
  return ch;
}

}  // namespace mirevo::base
