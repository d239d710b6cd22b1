#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <thread>
#include <utility>

#include "base/timer_queue.h"

namespace mirevo::base {
namespace {

using Steady = std::chrono::steady_clock;

// The one thread that fires every RealClock timer. Its time line is the monotonic clock.
class TimerThread final : public clock_detail::TimerQueue {
 public:
  static TimerThread& Get() {
    // Leaked on purpose: timers may be armed during static destruction; the detached thread
    // only ever touches this object.
    static auto* timers = new std::shared_ptr<TimerThread>(start());
    return **timers;
  }

  ScheduledCall AddAfter(Clock::Duration d, clock_detail::TimerEntry e) {
    auto due = Steady::now() + std::chrono::ceil<Steady::duration>(d);
    return Add(clock_detail::Ticks(due), std::move(e));
  }

 private:
  static std::shared_ptr<TimerThread> start() {
    auto t = std::make_shared<TimerThread>();
    std::thread([p = t.get()] { p->run(); }).detach();
    return t;
  }

  void armedLocked(bool earliest) override {
    // Sweeping only when the map has doubled since the last sweep keeps the cost per timer
    // constant on average while bounding the map by twice the number of live timers.
    if (timers.size() >= sweep_at_) sweep_at_ = std::max(kMinSweep, 2 * SweepLocked());
    if (earliest) cv_.notify_one();
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (timers.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy: the entry may be cancelled while the lock is released during the wait.
      const Steady::time_point when{std::chrono::nanoseconds(timers.begin()->first.first)};
      if (Steady::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto due = PopDueLocked(clock_detail::Ticks(when));
      lock.unlock();
      due->second.Fire(std::chrono::system_clock::now());
      due.reset();
      lock.lock();
    }
  }

  static constexpr std::size_t kMinSweep = 64;

  std::condition_variable cv_;        // waited on with mu
  std::size_t sweep_at_ = kMinSweep;  // guarded by mu
};

}  // namespace

bool ScheduledCall::Stop() {
  auto q = queue_.lock();
  queue_.reset();
  return q && q->Cancel(key_);
}

Clock::Duration RealClock::Monotonic() const {
  return std::chrono::duration_cast<Duration>(Steady::now().time_since_epoch());
}

Chan<Clock::TimePoint> RealClock::After(Duration d) const {
  Chan<TimePoint> ch(1);
  if (d <= Duration::zero()) {
    ch.TrySend(Now());
  } else {
    (void)TimerThread::Get().AddAfter(d, clock_detail::TimerEntry{ch.MakeWeak(), nullptr});
  }
  return ch;
}

ScheduledCall RealClock::AfterFunc(Duration d, std::move_only_function<void(TimePoint)> fn) const {
  if (d <= Duration::zero()) {
    fn(Now());
    return {};
  }
  return TimerThread::Get().AddAfter(d, clock_detail::TimerEntry{{}, std::move(fn)});
}

// ---- Timer

Timer::Timer(const Clock& clock) : clock_(clock), ch_(1), state_(std::make_shared<State>()) {}

Timer::Timer(const Clock& clock, Clock::Duration d) : Timer(clock) { Reset(d); }

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  std::lock_guard lock(state_->mu);
  ++state_->generation;
  bool prevented = state_->call.Stop();
  // A call that has already started finds the generation changed and delivers nothing; a value
  // it delivered before is taken back here.
  if (ch_.TryRecv()) prevented = true;
  return prevented;
}

bool Timer::Reset(Clock::Duration d) {
  bool prevented = Stop();
  std::lock_guard lock(state_->mu);
  const std::uint64_t generation = state_->generation;
  auto fire = [weak = std::weak_ptr<State>(state_), ch = ch_.MakeWeak(),
               generation](Clock::TimePoint t) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard l(s->mu);
    if (s->generation != generation) return;
    if (auto c = ch.Lock()) c.TrySend(t);
  };
  if (d <= Clock::Duration::zero()) {
    ch_.TrySend(clock_.Now());
  } else {
    state_->call = clock_.AfterFunc(d, std::move(fire));
  }
  return prevented;
}

}  // namespace mirevo::base
