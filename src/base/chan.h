#pragma once

#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/chan_waiter.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace mirevo::base {

// The error of a send on a closed channel: "send on closed channel".
const Error& ErrClosed();

template <typename T>
class RecvOp;

// A bounded first-in first-out queue shared by tasks, in the manner of a Go channel.
//
// A Chan is a handle: copies share one queue, so it can be handed to every producer and
// consumer. A default-constructed Chan is "nil": it never delivers and never accepts, which
// lets a Select leave out a case (an unarmed timer) without changing its shape.
// Capacity 0 makes a rendezvous: a send completes only when a receiver takes the value.
//
// Close() ends the stream: receivers get the values still queued and then "closed";
// blocked and later senders fail with ErrClosed(). Nothing ever waits for a consumer
// to close a channel. A blocked Send or Recv holds the channel itself, so the handle it was
// called on may be destroyed meanwhile. All members are thread-safe.
template <typename T>
class Chan {
 public:
  // A nil channel (see above).
  Chan() = default;
  // A new channel that holds up to `capacity` values before Send blocks.
  explicit Chan(std::size_t capacity) : s_(std::make_shared<State>(capacity)) {}

  // Puts `v` on the channel, blocking while it is full. Fails with the context's error
  // when `ctx` is (or becomes) done first, with ErrClosed() when the channel is (or becomes)
  // closed. `v` is moved from only on success. A done context fails even if there is room.
  Status Send(const Context& ctx, T&& v) const;
  // Copying form of Send.
  Status Send(const Context& ctx, const T& v) const requires std::copy_constructible<T> {
    T copy(v);
    return Send(ctx, std::move(copy));
  }

  // Puts `v` on the channel when that is possible without blocking; returns false (and
  // leaves `v` untouched) when the channel is full, closed or nil.
  bool TrySend(T&& v) const;
  // Copying form of TrySend.
  bool TrySend(const T& v) const requires std::copy_constructible<T> {
    T copy(v);
    return TrySend(std::move(copy));
  }

  // Takes the next value, blocking while the channel is empty. Returns nullopt once the
  // channel is closed and drained; fails with the context's error when `ctx` is (or
  // becomes) done first. A done context fails even if a value is ready.
  Result<std::optional<T>> Recv(const Context& ctx) const;

  // Takes the next value when one is ready; nullopt otherwise. After nullopt, Closed()
  // tells whether the channel is closed and drained for good.
  std::optional<T> TryRecv() const;

  // Closes the channel; later calls (and a call on a nil channel) do nothing.
  void Close() const;
  // True once Close() has been called. Values may still be queued (see Len()).
  bool Closed() const;
  // Number of values queued now.
  std::size_t Len() const;
  // The capacity given at construction (0 for nil).
  std::size_t Cap() const;
  // False for a nil channel.
  explicit operator bool() const { return s_ != nullptr; }
  // Same underlying channel.
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

  // A reference that does not keep the channel alive, so that a timer whose channel
  // nobody holds any more can be dropped. Lock() gives the channel, or nil once it is gone.
  class Weak {
   public:
    Weak() = default;
    Chan Lock() const { return Chan(s_.lock()); }

   private:
    friend class Chan;
    std::weak_ptr<typename Chan::State> s_;
  };
  // A Weak reference to this channel.
  Weak MakeWeak() const {
    Weak w;
    w.s_ = s_;
    return w;
  }

 private:
  friend class RecvOp<T>;

  // A blocked receive: a Select case or a lone Recv, enlisted on the channel while it waits.
  struct RecvNode : chan_detail::Node {
    std::optional<T> value;  // written by whoever claims the waiter for this node
  };
  // A blocked send. `value` points into the sender's frame, which outlives the node.
  struct SendNode : chan_detail::Node {
    T* value = nullptr;
    bool closed = false;  // claimed by Close(): the send failed
  };

  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}

    // Constant after construction.
    const std::size_t capacity;

    // State below is protected by mu.
    mutable Mutex mu;
    std::deque<T> buf GUARDED_BY(mu);  // size() <= capacity
    bool closed GUARDED_BY(mu) = false;
    // Blocked operations, oldest first. A node whose waiter has fired through another
    // channel (or its context) stays until its owner removes it; claiming it fails, so it
    // is skipped. Live receivers exist only while buf is empty, live senders only while full.
    chan_detail::Queue receivers GUARDED_BY(mu);  // of RecvNode
    chan_detail::Queue senders GUARDED_BY(mu);    // of SendNode

    // Each helper below requires mu to be held.

    // Hands `v` to a waiting receiver; false (v untouched) when none is waiting.
    bool handToReceiverLocked(T& v, chan_detail::Wakeups& wake) REQUIRES(mu) {
      while (auto* n = static_cast<RecvNode*>(receivers.PopFront())) {
        auto hand_over = [&] {
          n->value.emplace(std::move(v));
          return true;
        };
        if (n->waiter->Claim(n->index, hand_over, wake)) return true;
      }
      return false;
    }
    // Takes the value of a waiting sender into `out` and releases that sender.
    bool takeFromSenderLocked(std::optional<T>& out, chan_detail::Wakeups& wake) REQUIRES(mu) {
      while (auto* n = static_cast<SendNode*>(senders.PopFront())) {
        auto take = [&] {
          out.emplace(std::move(*n->value));
          return true;
        };
        if (n->waiter->Claim(chan_detail::kSent, take, wake)) return true;
      }
      return false;
    }
    // Non-blocking send; false (v untouched) when it would block or the channel is closed.
    bool trySendLocked(T& v, chan_detail::Wakeups& wake) REQUIRES(mu) {
      if (closed) return false;
      if (handToReceiverLocked(v, wake)) return true;
      if (buf.size() < capacity) {
        buf.push_back(std::move(v));
        return true;
      }
      return false;
    }
    // Non-blocking receive into `out`; false when nothing is ready (closed or not).
    bool tryRecvLocked(std::optional<T>& out, chan_detail::Wakeups& wake) REQUIRES(mu) {
      if (!buf.empty()) {
        out.emplace(std::move(buf.front()));
        buf.pop_front();
        // A slot came free: the longest-waiting sender's value takes it.
        std::optional<T> refill;
        if (takeFromSenderLocked(refill, wake)) buf.push_back(std::move(*refill));
        return true;
      }
      return takeFromSenderLocked(out, wake);
    }
  };

  explicit Chan(std::shared_ptr<State> s) : s_(std::move(s)) {}

  std::shared_ptr<State> s_;
};

// One receive case of a Select, without a handler; also the engine of Chan::Recv.
// Holds the channel, the node it enlists while waiting, and the outcome.
template <typename T>
class RecvOp : public chan_detail::Case {
 public:
  explicit RecvOp(Chan<T> ch) : ch_(std::move(ch)) {}

  // After the case fired: the value, or nullopt when the channel was closed and drained.
  std::optional<T>& Value() { return node_.value; }

  bool Poll() override {
    if (!ch_.s_) return false;
    auto& s = *ch_.s_;
    chan_detail::Wakeups wake;
    MutexLock lock(s.mu);
    return s.tryRecvLocked(node_.value, wake) || s.closed;
  }

  void Enlist(chan_detail::Waiter& w, int index) override {
    if (!ch_.s_) return;  // nil: never ready
    auto& s = *ch_.s_;
    chan_detail::Wakeups wake;
    MutexLock lock(s.mu);
    // Something may have arrived since Poll() (or while enlisting earlier cases): take it,
    // but only through the waiter, so that a Select that has fired already takes nothing more.
    if (w.Claim(
            index,
            [&] {
              s.mu.AssertHeld();  // Claim runs it here, under the lock
              return s.tryRecvLocked(node_.value, wake) || s.closed;
            },
            wake))
      return;
    node_.waiter = &w;
    node_.index = index;
    s.receivers.PushBack(&node_);
  }

  void Delist() override {
    if (!ch_.s_) return;
    MutexLock lock(ch_.s_->mu);
    ch_.s_->receivers.Remove(&node_);
  }

  void Deliver() override {}

 private:
  Chan<T> ch_;
  typename Chan<T>::RecvNode node_;
};

// A receive case with a handler, made by OnRecv().
template <typename T, typename F>
class RecvCase final : public RecvOp<T> {
 public:
  RecvCase(Chan<T> ch, F fn) : RecvOp<T>(std::move(ch)), fn_(std::move(fn)) {}
  void Deliver() override { std::invoke(fn_, std::move(this->Value())); }

 private:
  F fn_;
};

// A Select case that receives from `ch` and then calls `fn(std::optional<T>)` on the
// selecting thread with the value, or nullopt when the channel is closed and drained.
template <typename T, typename F>
requires std::invocable<F&, std::optional<T>> RecvCase<T, std::decay_t<F>> OnRecv(Chan<T> ch,
                                                                                  F&& fn) {
  return RecvCase<T, std::decay_t<F>>(std::move(ch), std::forward<F>(fn));
}

// Waits for whichever comes first: one of `cases` becoming ready, or `ctx` being done.
// Returns the index of the case that fired, after its handler has run; fails with the
// context's error when the context is (or becomes) done first. When several cases are ready,
// one is chosen at random, so a busy channel cannot starve the others. Nil channels never fire.
Result<std::size_t> SelectCases(const Context& ctx, std::span<chan_detail::Case* const> cases);

// Select(ctx, OnRecv(events, ...), OnRecv(timer, ...)): see SelectCases.
template <typename... Cases>
requires(std::derived_from<std::remove_cvref_t<Cases>, chan_detail::Case>&&...)
    Result<std::size_t> Select(const Context& ctx, Cases&&... cases) {
  chan_detail::Case* list[] = {static_cast<chan_detail::Case*>(&cases)..., nullptr};
  return SelectCases(ctx, std::span<chan_detail::Case* const>(list, sizeof...(Cases)));
}

// ---- Chan members

template <typename T>
Status Chan<T>::Send(const Context& ctx, T&& v) const {
  if (auto e = ctx.Err()) return Fail(*e);
  // Our own reference: the handle this was called on may be destroyed while we wait.
  const std::shared_ptr<State> s = s_;
  if (!s) {
    ctx.Wait();  // a nil channel never accepts
    return Fail(*ctx.Err());
  }
  SendNode node;
  chan_detail::Waiter w;
  {
    chan_detail::Wakeups wake;
    MutexLock lock(s->mu);
    if (s->closed) return Fail(ErrClosed());
    if (s->trySendLocked(v, wake)) return {};
    node.waiter = &w;
    node.index = chan_detail::kSent;
    node.value = &v;
    s->senders.PushBack(&node);
  }
  int fired = chan_detail::WaitOrCancel(w, ctx);
  {
    MutexLock lock(s->mu);
    s->senders.Remove(&node);
  }
  if (fired == chan_detail::kCanceled) return Fail(*ctx.Err());
  if (node.closed) return Fail(ErrClosed());
  return {};
}

template <typename T>
bool Chan<T>::TrySend(T&& v) const {
  if (!s_) return false;
  chan_detail::Wakeups wake;
  MutexLock lock(s_->mu);
  return s_->trySendLocked(v, wake);
}

template <typename T>
Result<std::optional<T>> Chan<T>::Recv(const Context& ctx) const {
  RecvOp<T> op(*this);
  chan_detail::Case* list[] = {&op};
  auto r = SelectCases(ctx, list);
  if (!r) return Fail(r.error());
  return std::move(op.Value());
}

template <typename T>
std::optional<T> Chan<T>::TryRecv() const {
  std::optional<T> out;
  if (!s_) return out;
  chan_detail::Wakeups wake;
  MutexLock lock(s_->mu);
  s_->tryRecvLocked(out, wake);
  return out;
}

template <typename T>
void Chan<T>::Close() const {
  if (!s_) return;
  chan_detail::Wakeups wake;
  MutexLock lock(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  // Waiting receivers imply an empty buffer: they all see "closed" now.
  while (auto* n = s_->receivers.PopFront()) {
    n->waiter->Claim(
        n->index, [] { return true; }, wake);
  }
  while (auto* n = static_cast<SendNode*>(s_->senders.PopFront())) {
    n->waiter->Claim(
        chan_detail::kSent, [n] { return n->closed = true; }, wake);
  }
}

template <typename T>
bool Chan<T>::Closed() const {
  if (!s_) return false;
  MutexLock lock(s_->mu);
  return s_->closed;
}

template <typename T>
std::size_t Chan<T>::Len() const {
  if (!s_) return 0;
  MutexLock lock(s_->mu);
  return s_->buf.size();
}

template <typename T>
std::size_t Chan<T>::Cap() const {
  return s_ ? s_->capacity : 0;
}

}  // namespace mirevo::base
