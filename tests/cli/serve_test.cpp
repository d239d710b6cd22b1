// The push server's loop: hello, channel, subscription, presence hellos, reconnection with its
// back-off and the stop, driven step by step on a fake clock over a scripted link.

#include "cli/serve.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/fake_clock.h"
#include "testing/threads.h"

namespace mirevo::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Log lines that a test can wait for.
class waitSink final : public base::LogSink {
 public:
  void Line(std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
    cv_.notify_all();
  }
  // Waits until `n` lines have come (30 s real time at most) and returns line n-1.
  std::string Nth(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return lines_.size() >= n; })) {
      ADD_FAILURE() << "line " << n << " never came";
      return {};
    }
    return lines_[n - 1];
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

cloud::HelloResponse helloWith(std::string channel) {
  cloud::HelloResponse r;
  r.Channel = std::move(channel);
  return r;
}

base::Error apiError(std::string message) {
  return base::Error::Typed(message, cloud::APIError{message});
}

// A link whose hellos and subscriptions answer from scripts (success with channel "ch.1" once
// a script runs out) and whose subscribed connection ends when the test says so.
class scriptedLink final : public pushLink {
 public:
  base::Result<cloud::HelloResponse> Hello(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("hello");
    base::Result<cloud::HelloResponse> r = helloWith("ch.1");
    if (!hellos_.empty()) {
      r = std::move(hellos_.front());
      hellos_.pop_front();
    }
    if (r && !r->Channel.empty()) stored_ = r->Channel;  // as the Syncer's hello stores it
    return r;
  }
  std::string StoredChannel(const base::Context&) override {
    std::lock_guard lock(mu_);
    return stored_;
  }
  base::Status Subscribe(const base::Context&, const std::string& channel) override {
    std::lock_guard lock(mu_);
    calls_.push_back("subscribe " + channel);
    if (subscribes_.empty()) return {};
    auto st = std::move(subscribes_.front());
    subscribes_.pop_front();
    return st;
  }
  base::Status Unsubscribe(const base::Context&, const std::string& channel) override {
    std::lock_guard lock(mu_);
    calls_.push_back("unsubscribe " + channel);
    return {};
  }
  base::Error Wait(const base::Context& ctx) override {
    waiting_.TrySend(0);
    auto r = drops_.Recv(ctx);
    if (!r) return r.error();
    return **r;
  }

  void QueueHello(base::Result<cloud::HelloResponse> r) {
    std::lock_guard lock(mu_);
    hellos_.push_back(std::move(r));
  }
  void QueueSubscribe(base::Status st) {
    std::lock_guard lock(mu_);
    subscribes_.push_back(std::move(st));
  }
  void SetStored(std::string ch) {
    std::lock_guard lock(mu_);
    stored_ = std::move(ch);
  }
  // Blocks until the server waits on a subscribed connection.
  void AwaitWaiting() {
    auto r = waiting_.Recv(base::Context::Background());
    ASSERT_TRUE(r && *r);
  }
  // Ends the subscribed connection with `reason`.
  void Drop(std::string reason) { ASSERT_TRUE(drops_.TrySend(base::Error(std::move(reason)))); }
  // Adds an entry of the test's own to the calls.
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<base::Result<cloud::HelloResponse>> hellos_;
  std::deque<base::Status> subscribes_;
  std::string stored_;
  std::vector<std::string> calls_;
  base::Chan<int> waiting_{16};
  base::Chan<base::Error> drops_{16};
};

// Runs a push server on its own thread, with a fake clock, a scripted link and a log to read.
class PushServer : public ::testing::Test {
 protected:
  ~PushServer() override { scope_.second(); }  // before the run thread is joined

  void Start(serveOptions opts) {
    opts.Log = &log_;
    server_ = std::make_unique<pushServer>(link_, std::move(opts), clock_,
                                           [this] { link_.Note("stop blobs"); });
    runner_ = std::jthread([this] { result_ = server_->Run(ctx_); });
  }
  void Start() { Start(serveOptionsFor(serveUser::serve, 2, 2min, nullptr)); }

  // The delay of the one timer the server has armed, which the test then lets pass.
  std::chrono::nanoseconds PassTimer() {
    EXPECT_TRUE(clock_.WaitForTimers(1));
    const auto d = *clock_.NextTimer() - clock_.Now();
    clock_.Advance(d);
    return d;
  }
  // Waits until the server waits on its subscribed connection with its presence timer armed.
  void AwaitSubscribed(scriptedLink& link) {
    link.AwaitWaiting();
    EXPECT_TRUE(clock_.WaitForTimers(1));
  }
  void AwaitSubscribed() { AwaitSubscribed(link_); }
  // Waits for Run to return and gives its result.
  base::Status Finish() {
    runner_.join();
    return *result_;
  }

  base::FakeClock clock_;
  scriptedLink link_;
  waitSink log_;
  std::pair<base::Context, base::CancelFunc> scope_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = scope_.first;
  std::unique_ptr<pushServer> server_;
  std::optional<base::Status> result_;
  std::jthread runner_;
};

TEST(Backoff, DoublesUpToThirtySeconds) {
  std::vector<std::chrono::nanoseconds> got;
  std::chrono::nanoseconds d = kFirstRetryDelay;
  for (int i = 0; i < 8; ++i) {
    got.push_back(d);
    d = nextBackoff(d);
  }
  EXPECT_THAT(got, ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s));
}

TEST(SmhHasSegment, MatchesWholePiecesOnly) {
  EXPECT_TRUE(smhHasSegment("<:runner.r1:thumb", "thumb"));
  EXPECT_TRUE(smhHasSegment("thumb:make", "thumb"));
  EXPECT_TRUE(smhHasSegment("thumb", "thumb"));
  EXPECT_FALSE(smhHasSegment("<:runner.r1:thumbs", "thumb"));
  EXPECT_FALSE(smhHasSegment("<:thumb.make", "thumb"));
  EXPECT_FALSE(smhHasSegment("", "thumb"));
  EXPECT_TRUE(smhHasSegment("a::b", ""));
}

TEST_F(PushServer, FailedHellosWaitOneTwoFourSecondsAndNeverMoreThanThirty) {
  for (int i = 0; i < 7; ++i) link_.QueueHello(base::Fail(base::Error("boom")));
  testing::RunWithin(60s, "hello back-off", [&] {
    Start();
    std::vector<std::chrono::nanoseconds> waited;
    for (int i = 0; i < 7; ++i) waited.push_back(PassTimer());
    EXPECT_THAT(waited, ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s));
    EXPECT_EQ(log_.Nth(1), "serve: hello failed: boom; retrying in 1s");
    EXPECT_EQ(log_.Nth(6), "serve: hello failed: boom; retrying in 30s");
    // The eighth hello succeeds and the server subscribes.
    EXPECT_EQ(log_.Nth(8), "serve: listening on ch.1 (concurrency 2, request timeout 2m0s)");
    scope_.second();
    EXPECT_TRUE(Finish());
  });
  EXPECT_EQ(link_.Calls().back(), "subscribe ch.1");
}

TEST_F(PushServer, ALongConnectionStartsTheBackoffAfreshAShortOneDoublesIt) {
  for (int i = 0; i < 3; ++i) link_.QueueHello(base::Fail(base::Error("down")));
  testing::RunWithin(60s, "reconnection", [&] {
    Start();
    for (int i = 0; i < 3; ++i) PassTimer();  // 1 s, 2 s, 4 s: the delay is now 8 s
    AwaitSubscribed();
    clock_.Advance(45s);                   // a presence hello after 30 s,
    EXPECT_TRUE(clock_.WaitForTimers(1));  // then the next one armed
    link_.Drop("eof");
    EXPECT_EQ(log_.Nth(5), "serve: connection lost (eof); reconnecting in 1s");
    EXPECT_EQ(PassTimer(), 1s);

    link_.AwaitWaiting();
    clock_.Advance(10s);
    link_.Drop("reset");
    EXPECT_EQ(log_.Nth(7), "serve: connection lost (reset); reconnecting in 2s");
    EXPECT_EQ(PassTimer(), 2s);

    link_.AwaitWaiting();
    link_.Drop("reset");
    EXPECT_EQ(log_.Nth(9), "serve: connection lost (reset); reconnecting in 4s");
    scope_.second();
    EXPECT_TRUE(Finish());
  });
  // Three failed hellos, one that subscribed, a presence hello after 30 s, then one hello and
  // one subscription per reconnection.
  EXPECT_THAT(link_.Calls(),
              ElementsAre("hello", "hello", "hello", "hello", "subscribe ch.1", "hello", "hello",
                          "subscribe ch.1", "hello", "subscribe ch.1"));
}

TEST_F(PushServer, PresenceHelloFailureIsLoggedAndTheWaitGoesOn) {
  testing::RunWithin(60s, "presence hello", [&] {
    Start();
    AwaitSubscribed();
    link_.QueueHello(base::Fail(base::Error("sem resposta de runner:hello em 30s")));
    clock_.Advance(30s);
    EXPECT_EQ(log_.Nth(2), "serve: presence hello failed: sem resposta de runner:hello em 30s");
    EXPECT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(30s);  // the next presence hello succeeds
    EXPECT_TRUE(clock_.WaitForTimers(1));
    link_.Drop("eof");
    EXPECT_EQ(log_.Nth(3), "serve: connection lost (eof); reconnecting in 1s");
    scope_.second();
    EXPECT_TRUE(Finish());
  });
}

TEST_F(PushServer, RejectedCredentialEndsTheServer) {
  struct Case {
    const char* name;
    bool on_presence;
  };
  for (const Case c : {Case{"hello", false}, Case{"presence hello", true}}) {
    SCOPED_TRACE(c.name);
    scriptedLink link;
    waitSink log;
    serveOptions opts = serveOptionsFor(serveUser::watch, 1, 1min, &log);
    pushServer server(link, opts, clock_, nullptr);
    if (!c.on_presence) link.QueueHello(base::Fail(apiError("invalid runnerToken")));
    std::optional<base::Status> got;
    testing::RunWithin(60s, c.name, [&] {
      std::jthread run([&] { got = server.Run(ctx_); });
      if (c.on_presence) {
        AwaitSubscribed(link);
        link.QueueHello(base::Fail(apiError("invalid runnerToken")));
        clock_.Advance(30s);
      }
    });
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().Text(), "invalid runnerToken");
  }
}

TEST_F(PushServer, ChannelComesFromTheReplyElseTheStoreElseNowhere) {
  // No channel anywhere: serve stops with errNoChannel.
  link_.QueueHello(cloud::HelloResponse{});
  testing::RunWithin(60s, "no channel", [&] {
    Start();
    auto st = Finish();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errNoChannel()));
    EXPECT_EQ(st.error().Text(),
              "the server did not assign a realtime channel; cannot listen for pushes");
  });

  // The stored channel stands in for a reply without one.
  scriptedLink link;
  waitSink log;
  link.SetStored("ch.stored");
  link.QueueHello(cloud::HelloResponse{});
  pushServer server(link, serveOptionsFor(serveUser::serve, 2, 2min, &log), clock_, nullptr);
  testing::RunWithin(60s, "stored channel", [&] {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread run([&, ctx = ctx] { EXPECT_TRUE(server.Run(ctx)); });
    link.AwaitWaiting();
    cancel();
  });
  EXPECT_THAT(link.Calls(), ElementsAre("hello", "subscribe ch.stored"));
}

TEST_F(PushServer, WatchRetriesWithoutChannelAndAfterAFailedSubscribe) {
  link_.QueueHello(cloud::HelloResponse{});
  link_.QueueSubscribe(base::Fail(base::Error("conectando em ws://x: refused")));
  testing::RunWithin(60s, "retries", [&] {
    Start(serveOptionsFor(serveUser::watch, 3, 90s, nullptr));
    EXPECT_EQ(PassTimer(), 1s);
    EXPECT_EQ(PassTimer(), 2s);
    link_.AwaitWaiting();
    scope_.second();
    EXPECT_TRUE(Finish());
  });
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre("watch: hello returned no realtime channel; retrying in 1s",
                  "watch: subscribe failed: conectando em ws://x: refused; retrying in 2s",
                  "watch: serving requests on ch.1: the gallery can fetch files from this "
                  "machine and it makes thumbnails (concurrency 3, request timeout 1m30s)"));
}

TEST_F(PushServer, ShutdownUnsubscribesTheStoredChannelThenStopsTheBlobs) {
  testing::RunWithin(60s, "shutdown", [&] {
    Start();
    link_.AwaitWaiting();
    scope_.second();  // Ctrl+C
    EXPECT_TRUE(Finish());
    link_.Note("run returned");
    server_->Shutdown();
  });
  EXPECT_THAT(link_.Calls(), ElementsAre("hello", "subscribe ch.1", "run returned",
                                         "unsubscribe ch.1", "stop blobs"));
}

}  // namespace
}  // namespace mirevo::cli
