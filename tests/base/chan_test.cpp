/*
 * Pins down what a channel promises: order, capacity, closing, cancellation through a Context, and
 * Select over several cases, first with single operations and then under contention. Results nest:
 * the outer Result of Recv fails when the wait itself is cut short, while an empty inner optional
 * means closed and drained. That is why values are unwrapped twice after Recv but once after
 * TryRecv. Worker threads borrow locals by reference, so those locals are declared before the
 * threads and results are read only after a join or through an atomic. Where a test does not force
 * an interleaving, its assertions hold for either order.
 */
#include "base/chan.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/threads.h"

namespace mirevo::base {
namespace {

using namespace std::chrono_literals;

// A context that never ends, so a call given it can finish only through the channel. The
// function-local static is initialised once even when several threads get here first.
const Context& bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

TEST(Chan, BufferedKeepsOrderAndReportsLenAndCap) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  // There is still room for one value, so the blocking Send returns without a receiver.
  ASSERT_TRUE(ch.Send(bg(), 3).has_value());
  EXPECT_EQ(ch.Len(), 3u);
  int four = 4;
  EXPECT_FALSE(ch.TrySend(four)) << "full";
  EXPECT_EQ(*ch.TryRecv(), 1);
  EXPECT_EQ(**ch.Recv(bg()), 2);
  EXPECT_EQ(*ch.TryRecv(), 3);
  EXPECT_FALSE(ch.TryRecv().has_value());
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, MoveOnlyValuesAreMovedOnlyOnSuccess) {
  Chan<std::unique_ptr<int>> ch(1);
  auto a = std::make_unique<int>(7);
  // This fills the single slot, so both attempts to send b below must fail.
  ASSERT_TRUE(ch.TrySend(std::move(a)));
  EXPECT_EQ(a, nullptr);
  auto b = std::make_unique<int>(8);
  // std::move is only a cast here; the pointer changes hands only if the channel accepts it.
  EXPECT_FALSE(ch.TrySend(std::move(b)));
  ASSERT_NE(b, nullptr) << "a failed TrySend leaves the value with the caller";

  // The channel is full and nobody receives, so Send with bg() would wait for ever; a context
  // cancelled beforehand makes it fail at once.
  auto [ctx, cancel] = WithCancel(bg());
  cancel();
  EXPECT_FALSE(ch.Send(ctx, std::move(b)).has_value());
  ASSERT_NE(b, nullptr) << "a failed Send leaves the value with the caller";

  auto got = ch.Recv(bg());
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  // Three layers come off: the Result, the optional and the unique_ptr.
  EXPECT_EQ(***got, 7);
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  Chan<std::string> ch(4);
  ASSERT_TRUE(ch.Send(bg(), "a").has_value());
  ASSERT_TRUE(ch.Send(bg(), "b").has_value());
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());

  // Two of the four slots are free, so this failure comes from the close and not from a lack of
  // room.
  auto s = ch.Send(bg(), "c");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrClosed()));
  EXPECT_EQ(s.error().Text(), "send on closed channel");
  EXPECT_FALSE(ch.TrySend("c"));

  EXPECT_EQ(**ch.Recv(bg()), "a");
  EXPECT_EQ(*ch.TryRecv(), "b");
  for (int i = 0; i < 2; ++i) {
    auto r = ch.Recv(bg());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value()) << "closed and drained, every time";
  }
  // TryRecv gives the same empty optional for closed and for merely empty; only Recv tells them
  // apart.
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(Chan, CloseReleasesBlockedReceiversAndSenders) {
  Chan<int> empty(1);
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(0));

  // Each side has its own sign of a close: receivers get a successful Result holding an empty
  // optional, senders get ErrClosed.
  std::atomic<int> receivers_closed{0}, senders_failed{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto r = empty.Recv(bg());
      if (r.has_value() && !r->has_value()) ++receivers_closed;
    });
    threads.emplace_back([&, i] {
      // The only slot holds 0 and nobody receives before the close, so none of these sends can
      // succeed.
      auto s = full.Send(bg(), i + 1);
      if (!s.has_value() && s.error().Is(ErrClosed())) ++senders_failed;
    });
  }
  // Closing before they block is as valid as after; both orders must release them.
  std::this_thread::yield();
  empty.Close();
  full.Close();
  // Destroying the jthreads joins them, so both counters are final when they are checked.
  threads.clear();
  EXPECT_EQ(receivers_closed, 3);
  EXPECT_EQ(senders_failed, 3);
  EXPECT_EQ(*full.TryRecv(), 0) << "the value queued before Close is still delivered";
}

TEST(Chan, CancellationUnblocksSendAndRecv) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Chan<int> empty(1);
  auto [ctx, cancel] = WithCancel(bg());

  Status send_result;
  // Starts out as a success, so the check below passes only if Recv really stored a failure.
  Result<std::optional<int>> recv_result = std::optional<int>();
  std::jthread sender([&] { send_result = full.Send(ctx, 2); });
  std::jthread receiver([&] { recv_result = empty.Recv(ctx); });
  // This may run before either thread has started its wait; an already cancelled context must end
  // the call just the same.
  cancel();
  sender.join();
  receiver.join();

  ASSERT_FALSE(send_result.has_value());
  EXPECT_TRUE(send_result.error().Is(ErrCanceled()));
  ASSERT_FALSE(recv_result.has_value());
  EXPECT_TRUE(recv_result.error().Is(ErrCanceled()));
  EXPECT_EQ(full.Len(), 1u) << "the cancelled send put nothing on the channel";
  EXPECT_EQ(*full.TryRecv(), 1);
}

// A producer blocked in Send through the owner's handle, while the owner closes the channel
// and destroys that handle (or lets go of the channel and cancels the producer): the wait
// ends cleanly, without touching the destroyed handle.
TEST(Chan, BlockedSendOutlivesTheHandleItWasCalledOn) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "cancelled");
    auto owner = std::make_unique<Chan<int>>(1);
    ASSERT_TRUE(owner->TrySend(0));
    // A second handle to the same channel, which keeps it reachable after the first one is
    // destroyed.
    std::optional<Chan<int>> closer = *owner;
    auto [ctx, cancel] = WithCancel(bg());
    std::atomic<int> tid{0};
    Status sent;
    // The raw pointer is captured by value because owner becomes null at the reset below; the
    // producer uses it only to enter Send.
    std::jthread producer([&, ch = owner.get(), ctx = ctx] {
      tid = testing::ThreadId();
      sent = ch->Send(ctx, 1);
    });
    while (tid == 0) std::this_thread::yield();
    // Only a sleeping producer is known to be inside Send. Destroying the handle earlier could
    // leave the thread calling through a dangling pointer.
    ASSERT_TRUE(testing::WaitUntilAsleep(tid));
    owner.reset();
    if (close) {
      closer->Close();
    } else {
      closer.reset();  // nobody holds the channel now but the blocked producer
      cancel();
    }
    producer.join();
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().Is(close ? ErrClosed() : ErrCanceled()));
  }
}

TEST(Chan, DeadlineEndsAWaitWithItsOwnError) {
  Chan<int> ch(1);
  const RealClock clock;
  // Nothing is ever sent, so the 5ms deadline is the only way out of the Recv.
  auto [ctx, cancel] = WithTimeout(bg(), 5ms, clock);
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
}

TEST(Chan, DoneContextFailsEvenWhenReady) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithCancel(bg());
  cancel();
  // The context takes precedence over a ready value, and the failed receive must leave that value
  // queued.
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  EXPECT_EQ(ch.Len(), 1u);
}

TEST(Chan, BlockedSenderIsReleasedByAReceiveInOrder) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  // The slot is taken by 1, so 2 can enter only after the first Recv below has made room.
  std::jthread sender([&] { ASSERT_TRUE(ch.Send(bg(), 2).has_value()); });
  // Whether the sender is already blocked or not, the values come out in order.
  EXPECT_EQ(**ch.Recv(bg()), 1);
  EXPECT_EQ(**ch.Recv(bg()), 2);
}

TEST(Chan, UnbufferedIsARendezvous) {
  // With capacity 0 there is nowhere to leave a value: a send completes only by meeting a
  // receiver, so both Try calls fail when alone.
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver waiting";
  EXPECT_FALSE(ch.TryRecv().has_value()) << "no sender waiting";

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ASSERT_TRUE(ch.Send(bg(), 5).has_value());
    sent = true;
  });
  EXPECT_EQ(**ch.Recv(bg()), 5);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, UnbufferedCancelledSendIsNotDelivered) {
  Chan<int> ch(0);
  auto [ctx, cancel] = WithCancel(bg());
  // Whether the cancel comes before or during the wait, the sender must withdraw its offer;
  // otherwise the TryRecv below could still pick up the 1.
  std::jthread sender([&, ctx = ctx] {
    auto s = ch.Send(ctx, 1);
    EXPECT_FALSE(s.has_value());
  });
  cancel();
  sender.join();
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(Chan, NilChannelNeverReadyAndWaitsForContext) {
  // A default-constructed handle has no channel behind it. Close does nothing on it, so Closed
  // stays false afterwards.
  Chan<int> nil;
  EXPECT_FALSE(static_cast<bool>(nil));
  EXPECT_FALSE(nil.TrySend(1));
  EXPECT_FALSE(nil.TryRecv().has_value());
  nil.Close();
  EXPECT_FALSE(nil.Closed());
  EXPECT_EQ(nil.Cap(), 0u);
  auto [ctx, cancel] = WithCancel(bg());
  std::jthread canceller([&] { cancel(); });
  EXPECT_FALSE(nil.Recv(ctx).has_value());
  // The Recv above returns only once ctx is cancelled, so this Send starts with a finished context
  // and cannot hang.
  EXPECT_FALSE(nil.Send(ctx, 1).has_value());
}

TEST(Chan, CopiesShareOneQueue) {
  Chan<int> a(2);
  Chan<int> b = a;
  ASSERT_TRUE(a.TrySend(1));
  EXPECT_EQ(b.Len(), 1u);
  EXPECT_TRUE(a == b);
  // Equality means the same queue, not the same shape: an equal capacity is not enough.
  EXPECT_FALSE(a == Chan<int>(2));
  auto weak = a.MakeWeak();
  EXPECT_TRUE(weak.Lock() == a);
}

TEST(Chan, WeakReferenceDoesNotKeepChannelAlive) {
  // Declared outside the block so that it outlives the only strong handle; Lock then yields a nil
  // channel.
  Chan<int>::Weak weak;
  {
    Chan<int> ch(1);
    weak = ch.MakeWeak();
  }
  EXPECT_FALSE(static_cast<bool>(weak.Lock()));
}

// Many producers and consumers over small buffers: every value arrives exactly once.
class ChanStress : public ::testing::TestWithParam<std::size_t> {};

// Producer p sends p * 2000 up to p * 2000 + 1999, so producer 2 covers 4000 to 5999. The ranges
// do not overlap and together make 0 to 7999, and dividing a value by 2000 gives back its
// producer.
TEST_P(ChanStress, EveryValueArrivesExactlyOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  Chan<int> ch(GetParam());
  // One vector per consumer, so the threads need no lock; they are merged only after the consumers
  // have been joined.
  std::vector<std::vector<int>> got(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        for (;;) {
          auto r = ch.Recv(bg());
          ASSERT_TRUE(r.has_value());
          if (!r->has_value()) return;
          got[c].push_back(**r);
        }
      });
    }
    {
      // This inner scope joins the producers before Close. Closing sooner would make their
      // remaining sends fail, and never closing would leave the consumers waiting when their own
      // scope ends.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            // Mix blocking and non-blocking sends so both paths hand values over.
            int v = p * kPerProducer + i;
            if (i % 3 == 0 && ch.TrySend(v)) continue;
            ASSERT_TRUE(ch.Send(bg(), v).has_value());
          }
        });
      }
    }
    ch.Close();
  }
  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kPerProducer);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
  // Per producer, one consumer sees its values in send order.
  for (auto& g : got) {
    // Starts at -1 because producer 0's first value is 0, which must still count as greater.
    std::vector<int> last(kProducers, -1);
    for (int v : g) {
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
  }
}

// Capacity 0 forces a direct hand-over, 1 keeps the buffer almost constantly full or empty, and 8
// leaves some slack.
INSTANTIATE_TEST_SUITE_P(Capacities, ChanStress, ::testing::Values(0, 1, 8));

// Each hand-over over two rendezvous channels wakes a sleeping owner, so a single lost wake-up
// stops the exchange for good.
TEST(Chan, PingPongNeverLosesAWakeUp) {
  Chan<int> ping(0), pong(0);
  testing::RunWithin(60s, "ping-pong", [&] {
    std::jthread echo([&] {
      for (;;) {
        auto v = ping.Recv(bg());
        ASSERT_TRUE(v.has_value());
        if (!v->has_value()) return;
        ASSERT_TRUE(pong.Send(bg(), **v + 1).has_value());
      }
    });
    for (int n = 0; n < 20000; ++n) {
      ASSERT_TRUE(ping.Send(bg(), n).has_value());
      // The reply is taken through Select while the echo thread uses plain Recv, so both kinds of
      // waiter have to be woken.
      auto r = Select(bg(), OnRecv(pong, [&](std::optional<int> v) { ASSERT_EQ(v, n + 1); }));
      ASSERT_TRUE(r.has_value());
    }
    // Ends the echo loop; without it the jthread's destructor would wait for ever.
    ping.Close();
  });
}

// ---- Select

TEST(Select, PicksTheReadyCaseAndRunsItsHandler) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  ASSERT_TRUE(b.TrySend("x"));
  std::optional<std::string> got;
  bool a_ran = false;
  auto r = Select(bg(), OnRecv(a, [&](std::optional<int>) { a_ran = true; }),
                  OnRecv(b, [&](std::optional<std::string> v) { got = std::move(v); }));
  ASSERT_TRUE(r.has_value());
  // The result is the position of the case that fired, counted from 0 in argument order.
  EXPECT_EQ(*r, 1u);
  EXPECT_FALSE(a_ran);
  EXPECT_EQ(got, "x");
}

TEST(Select, ClosedChannelFiresWithNullopt) {
  Chan<int> a(1);
  Chan<int> b(1);
  b.Close();
  bool closed = false;
  auto r =
      Select(bg(), OnRecv(a, [](auto) {}), OnRecv(b, [&](std::optional<int> v) { closed = !v; }));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
  EXPECT_TRUE(closed);
}

TEST(Select, WaitsForTheFirstValueFromAnotherThread) {
  Chan<int> a(1), b(0);
  Chan<int> timer;  // nil: an unarmed timer
  std::jthread sender([&] { ASSERT_TRUE(b.Send(bg(), 9).has_value()); });
  int got = 0;
  auto r = Select(bg(), OnRecv(a, [](auto) {}), OnRecv(timer, [](auto) {}),
                  OnRecv(b, [&](std::optional<int> v) { got = *v; }));
  ASSERT_TRUE(r.has_value());
  // The nil channel can never fire but still takes up position 1, so b is case 2.
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(got, 9);
}

TEST(Select, CancellationWins) {
  Chan<int> a(1);
  auto [ctx, cancel] = WithCancel(bg());
  std::jthread canceller([&] { cancel(); });
  auto r = Select(ctx, OnRecv(a, [](auto) { ADD_FAILURE() << "no value was sent"; }));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
}

TEST(Select, BusyChannelDoesNotStarveAnother) {
  Chan<int> busy(1), quiet(1);
  ASSERT_TRUE(quiet.TrySend(1));
  int rounds = 0;
  bool quiet_fired = false;
  // Both are ready on every round; a fixed scan order would always pick the same one.
  while (!quiet_fired && rounds < 1000) {
    // Refills busy after a round that drained it, so that it competes with quiet every time.
    ASSERT_TRUE(busy.TrySend(0) || busy.Len() == 1);
    auto r =
        Select(bg(), OnRecv(busy, [](auto) {}), OnRecv(quiet, [&](auto) { quiet_fired = true; }));
    ASSERT_TRUE(r.has_value());
    ++rounds;
  }
  EXPECT_TRUE(quiet_fired);
}

TEST(Select, NoValueIsLostWhenSeveralChannelsFireAtOnce) {
  // Selectors wait on two channels while producers feed both: a value handed to a
  // selector that has already fired through the other channel must go to someone else.
  constexpr int kPer = 3000;
  // One unbuffered and one buffered channel, so selectors get values both straight from a sender
  // and out of a queue.
  Chan<int> a(0), b(2);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> selectors;
    for (int s = 0; s < 3; ++s) {
      selectors.emplace_back([&] {
        bool a_open = true, b_open = true;
        while (a_open || b_open) {
          // Builds the handler for one channel. The inner lambda refers to the caller's a_open or
          // b_open, not to anything local to this call, so it stays valid after take returns.
          auto take = [&](bool& open) {
            return [&](std::optional<int> v) {
              if (!v) {
                open = false;
                return;
              }
              sum += *v;
              ++count;
            };
          };
          // A closed channel keeps firing; swap it for a nil one so Select can wait on the other.
          auto r = Select(bg(), OnRecv(a_open ? a : Chan<int>(), take(a_open)),
                          OnRecv(b_open ? b : Chan<int>(), take(b_open)));
          ASSERT_TRUE(r.has_value());
        }
      });
    }
    // Declared after the selectors, so both producers are joined first. Each closes its channel as
    // its last step, which lets the selectors leave their loops and be joined in turn.
    std::jthread pa([&] {
      for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(a.Send(bg(), i).has_value());
      a.Close();
    });
    std::jthread pb([&] {
      for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(b.Send(bg(), -i).has_value());
      b.Close();
    });
  }
  EXPECT_EQ(count, 2 * kPer);
  // The channels carry 1 to 3000 and -1 to -3000, which cancel out. The count of 6000 exposes a
  // lost value, and the sum exposes one swapped for a duplicate of another.
  EXPECT_EQ(sum, 0);
}

TEST(Select, NoCasesWaitsForCancellation) {
  auto [ctx, cancel] = WithCancel(bg());
  // Cancelled beforehand, since with no cases nothing else could end the Select.
  cancel();
  auto r = Select(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
}

}  // namespace
}  // namespace mirevo::base
