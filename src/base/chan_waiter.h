#pragma once

// Building blocks shared by Chan<T> and Select: the waiter a blocked operation sleeps on,
// the intrusive queues channels keep of blocked operations, and the type-erased Select case.
// Not for direct use outside chan.h.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"

// ThreadSanitizer runs a signal's handler only once the thread that took the signal reaches a
// call it intercepts, and a raw futex wait is none: under it, waiters sleep on a condition
// variable as they do off Linux.
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
#define MIREVO_CHAN_FUTEX 1
#endif

namespace mirevo::base::chan_detail {

// Fired-index values that are not case indices.
inline constexpr int kPending = -1;
inline constexpr int kCanceled = -2;
// The index a blocked Send waits under.
inline constexpr int kSent = 0;

// The sleeping side of a waiter; shared with whoever claims it, so that the wake-up can be
// sent after every lock is released, even when the owner has already seen the claim and moved on.
//
// On Linux the owner sleeps on `state` itself with a futex rather than on a condition
// variable: waking from one re-takes its mutex as contended, which costs a futex call on the
// unlock that follows. Elsewhere it sleeps on `cv` under `mu` (std::atomic's wait can lose a
// wake-up in the MinGW runtime).
struct Sleeper {
  // `state` values.
  static constexpr int kIdle = 0;    // not claimed; the owner is not asleep
  static constexpr int kAsleep = 1;  // not claimed; the owner sleeps (or is about to)
  static constexpr int kClaimed = 2;

  std::mutex mu;                  // serializes claims
  int fired = kPending;           // guarded by mu; published to the owner by the store of kClaimed
  std::atomic<int> state{kIdle};  // changed to kClaimed only under mu
  bool owed = false;              // the winning claimer's alone: the owner was asleep when claimed
#ifndef MIREVO_CHAN_FUTEX
  std::condition_variable cv;
#endif

  // Owner: blocks until claimed.
  void SleepUntilClaimed();
  // Winning claimer, once its locks are released: wakes the owner if it was asleep.
  void Wake();
};

// Wake-ups owed to claimed waiters, sent when this goes out of scope. Declared before the
// channel's lock, it outlives that lock: the woken thread then finds neither the channel's
// mutex nor the waiter's held, instead of running into them and sleeping again at once.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    if (first_) first_->Wake();
    for (auto& s : rest_) s->Wake();
  }

  void Add(std::shared_ptr<Sleeper> s) {
    if (!first_) {
      first_ = std::move(s);
      return;
    }
    try {
      rest_.push_back(s);
    } catch (...) {
      s->Wake();  // now rather than never: the claim stands
    }
  }

 private:
  std::shared_ptr<Sleeper> first_;
  std::vector<std::shared_ptr<Sleeper>> rest_;
};

// One blocked operation (a Send, a Recv or a whole Select). Whoever completes it claims it;
// the first claim wins and later ones fail, which is what keeps a Select waiting on several
// channels from consuming more than one value.
//
// Lock order: a channel's mutex, then a waiter's; a waiter's mutex is never held while
// taking a channel's.
class Waiter {
 public:
  // Runs `complete` and marks the waiter fired with `index`, unless it has fired already or
  // `complete` returns false. Returns whether this call fired it; the owner's wake-up is
  // then owed through `wake`.
  template <typename F>
  bool Claim(int index, F&& complete, Wakeups& wake) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->fired != kPending) return false;
      if (!complete()) return false;
      s_->fired = index;
      s_->owed =
          s_->state.exchange(Sleeper::kClaimed, std::memory_order_acq_rel) == Sleeper::kAsleep;
    }
    wake.Add(s_);
    return true;
  }

  // Blocks until fired; returns the index it fired with.
  int Wait() {
    s_->SleepUntilClaimed();
    // Written once, before the claim was published; the claim's acquire makes it visible.
    return s_->fired;
  }

 private:
  const std::shared_ptr<Sleeper> s_ = std::make_shared<Sleeper>();
};

// Waits on `w` until it fires or `ctx` is done (which fires it with kCanceled);
// returns the index it fired with.
int WaitOrCancel(Waiter& w, const Context& ctx);

// A blocked operation's entry in one channel's queue. Lives in the blocked caller's frame;
// the caller removes it (under the channel's mutex) before that frame ends.
struct Node {
  Node* prev = nullptr;
  Node* next = nullptr;
  bool queued = false;
  Waiter* waiter = nullptr;
  int index = 0;  // what the waiter fires with when this node completes it
};

// First-in first-out intrusive list of nodes; guarded by the owning channel's mutex.
class Queue {
 public:
  bool Empty() const { return head_ == nullptr; }

  void PushBack(Node* n) {
    n->prev = tail_;
    n->next = nullptr;
    (tail_ ? tail_->next : head_) = n;
    tail_ = n;
    n->queued = true;
  }

  // The oldest node, unlinked; nullptr when empty.
  Node* PopFront() {
    Node* n = head_;
    if (n) Remove(n);
    return n;
  }

  // Unlinks `n`; does nothing when it is not queued.
  void Remove(Node* n) {
    if (!n->queued) return;
    (n->prev ? n->prev->next : head_) = n->next;
    (n->next ? n->next->prev : tail_) = n->prev;
    n->prev = n->next = nullptr;
    n->queued = false;
  }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

// One case of a Select, type-erased so that one non-template routine runs every Select.
class Case {
 public:
  // Completes the case now when its channel is ready (a value, or closed); true when it did.
  virtual bool Poll() = 0;
  // Completes the case now by claiming `w` with `index` when its channel is ready;
  // otherwise enlists it on the channel, which claims `w` later.
  virtual void Enlist(Waiter& w, int index) = 0;
  // Takes the case off its channel's queue (after the waiter has fired).
  virtual void Delist() = 0;
  // Runs the handler with the outcome, outside every lock.
  virtual void Deliver() = 0;

 protected:
  ~Case() = default;
};

}  // namespace mirevo::base::chan_detail
