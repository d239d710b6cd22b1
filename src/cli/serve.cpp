/*
 * Keeps a machine subscribed to its push channel and reconnects with a growing pause.
 * pushServer::Run loops through hello, subscribe and wait. waitSubscribed watches the connection
 * on a second thread while repeating hello to show presence. The pushLink interface separates this
 * loop from the real client, index and syncer, which realLink joins together. Cancelling the
 * context ends Run without an error; Shutdown then unsubscribes under a context of its own.
 */
#include "cli/serve.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/duration.h"
#include "index/state_keys.h"

namespace mirevo::cli {

using std::chrono::nanoseconds;

serveOptions serveOptionsFor(serveUser user, int max_concurrent, nanoseconds request_timeout,
                             base::LogSink* log) {
  serveOptions o{.MaxConcurrent = max_concurrent,
                 .RequestTimeout = request_timeout,
                 .Log = log,
                 .Prefix = {},
                 .ListeningFormat = {},
                 .RetryWithoutChannel = false};
  // Each ListeningFormat takes the channel, the concurrency and the timeout text, in that order.
  // Run formats it at run time, so a placeholder that does not fit its argument shows up only when
  // the line is logged.
  switch (user) {
    case serveUser::serve:
      o.Prefix = "serve";
      o.ListeningFormat = "serve: listening on {} (concurrency {}, request timeout {})";
      o.RetryWithoutChannel = false;
      break;
    case serveUser::watch:
      o.Prefix = "watch";
      o.ListeningFormat =
          "watch: serving requests on {}: the gallery can fetch files from this machine and it "
          "makes thumbnails (concurrency {}, request timeout {})";
      // A watch keeps trying when no channel is assigned, where serve gives up with errNoChannel.
      o.RetryWithoutChannel = true;
      break;
  }
  return o;
}

const base::Error& errNoChannel() {
  static const base::Error e = base::Error::Sentinel(
      "the server did not assign a realtime channel; cannot listen for pushes",
      base::Retry::after_fix);
  return e;
}

// Doubles up to the cap: 2 s becomes 4 s, unless kMaxRetryDelay is lower.
nanoseconds nextBackoff(nanoseconds d) { return std::min<nanoseconds>(d * 2, kMaxRetryDelay); }

// True only when the full pause has passed; false means the context ended and the caller should
// stop.
bool sleepCtx(const base::Context& ctx, const base::Clock& clock, nanoseconds d) {
  if (ctx.Done()) return false;
  auto timer = clock.After(std::chrono::duration_cast<base::Clock::Duration>(d));
  return timer.Recv(ctx).has_value();
}

// Compares whole segments between colons: "ab:c" contains "ab" and "c", but neither "a" nor
// "ab:c". An empty smh counts as one empty segment.
bool smhHasSegment(std::string_view smh, std::string_view segment) {
  for (;;) {
    const std::size_t colon = smh.find(':');
    if (smh.substr(0, colon) == segment) return true;
    if (colon == std::string_view::npos) return false;
    smh.remove_prefix(colon + 1);
  }
}

namespace {

// Holds references only, so the index, client and syncer must outlive the link.
class realLink final : public pushLink {
 public:
  realLink(index::DB& db, cloud::Client& client, const cloudsync::Syncer& syncer)
      : db_(db), client_(client), syncer_(syncer) {}

  base::Result<cloud::HelloResponse> Hello(const base::Context& ctx) override {
    return syncer_.Hello(ctx);
  }
  std::string StoredChannel(const base::Context& ctx) override {
    // A failed read gives the same empty result as a missing value, so Run treats both as having
    // no channel.
    auto v = db_.State(ctx, index::kStateChannel);
    return v ? *v : std::string();
  }
  base::Status Subscribe(const base::Context& ctx, const std::string& channel) override {
    return client_.Subscribe(ctx, {channel});
  }
  base::Status Unsubscribe(const base::Context& ctx, const std::string& channel) override {
    return client_.Unsubscribe(ctx, {channel});
  }
  base::Error Wait(const base::Context& ctx) override { return client_.Wait(ctx); }

 private:
  index::DB& db_;
  cloud::Client& client_;
  const cloudsync::Syncer& syncer_;
};

}  // namespace

std::unique_ptr<pushLink> clientLink(index::DB& db, cloud::Client& client,
                                     const cloudsync::Syncer& syncer) {
  return std::make_unique<realLink>(db, client, syncer);
}

pushServer::pushServer(pushLink& link, serveOptions opts, const base::Clock& clock,
                       std::function<void()> stop_blobs)
    : pushServer(link, std::move(opts), clock, std::move(stop_blobs), nullptr) {}

// The parts pointer is only stored, which keeps whatever it owns alive at least as long as the
// server.
pushServer::pushServer(pushLink& link, serveOptions opts, const base::Clock& clock,
                       std::function<void()> stop_blobs, std::shared_ptr<void> parts)
    : link_(link),
      opts_(std::move(opts)),
      clock_(clock),
      stop_blobs_(std::move(stop_blobs)),
      parts_(std::move(parts)) {}

void pushServer::logf(std::string_view text) const { base::AreaLog(opts_.Log, opts_.Prefix)(text); }

// Returns success only when the context ends. It fails for a credential error, or for a missing
// channel when the options do not allow retrying; other failures are logged and tried again.
base::Status pushServer::Run(const base::Context& ctx) {
  nanoseconds delay = kFirstRetryDelay;
  const auto text = [](nanoseconds d) { return base::FormatDuration(d); };
  for (;;) {
    // Each pass ends either subscribed-then-lost (which sets its own pause) or in a failure
    // that waits the current delay.
    auto hello = link_.Hello(ctx);
    if (!hello) {
      if (ctx.Done()) return {};
      // Repeating hello with rejected credentials would not help, so this ends the loop instead of
      // backing off.
      if (cloud::IsCredential(hello.error())) return base::Fail(hello.error());
      logf(fmt::format("hello failed: {}; retrying in {}", hello.error(), text(delay)));
    } else {
      std::string channel = hello->Channel;
      // Falls back to the channel kept in the index when the answer names none.
      if (channel.empty()) channel = link_.StoredChannel(ctx);
      if (channel.empty()) {
        if (!opts_.RetryWithoutChannel) return base::Fail(errNoChannel());
        logf(fmt::format("hello returned no realtime channel; retrying in {}", text(delay)));
      } else if (auto sub = link_.Subscribe(ctx, channel); !sub) {
        if (ctx.Done()) return {};
        logf(fmt::format("subscribe failed: {}; retrying in {}", sub.error(), text(delay)));
      } else {
        if (opts_.Log != nullptr) {
          opts_.Log->Line(fmt::format(fmt::runtime(opts_.ListeningFormat), channel,
                                      opts_.MaxConcurrent, text(opts_.RequestTimeout)));
        }
        // Taken from the monotonic clock, so a change of the system time cannot make a short
        // connection look stable.
        const auto since = clock_.Monotonic();
        waitEnd end = waitSubscribed(ctx);
        if (end.how == waitEnd::fatal) return base::Fail(*end.err);
        // The context is tested as well, because cancellation can also surface as a lost
        // connection and must not lead to a reconnect.
        if (end.how == waitEnd::stopped || ctx.Done()) return {};
        // A connection that held for a while was no sign of trouble: start the back-off afresh.
        const nanoseconds pause =
            clock_.Monotonic() - since >= kStableConnection ? nanoseconds(kFirstRetryDelay) : delay;
        logf(fmt::format("connection lost ({}); reconnecting in {}", *end.err, text(pause)));
        if (!sleepCtx(ctx, clock_, pause)) return {};
        // Grows from the pause just used, so after a stable connection the back-off restarts from
        // the first delay. A connection that drops quickly continues the growth, even though hello
        // and subscribe succeeded.
        delay = nextBackoff(pause);
        continue;
      }
    }
    if (!sleepCtx(ctx, clock_, delay)) return {};
    delay = nextBackoff(delay);
  }
}

pushServer::waitEnd pushServer::waitSubscribed(const base::Context& ctx) {
  auto [wait_ctx, stop_wait] = base::WithCancel(ctx);
  // Room for one value lets the waiter leave its result and finish even if nobody receives it any
  // more.
  base::Chan<base::Error> ended(1);
  std::jthread waiter(
      [this, wait_ctx = wait_ctx, ended] { (void)ended.TrySend(link_.Wait(wait_ctx)); });
  // Wait does not see the jthread's own stop request, only wait_ctx. Declared after the waiter,
  // this object is destroyed first and cancels that context; otherwise the join would block until
  // the connection ended by itself.
  struct stopper {
    base::CancelFunc& stop;
    ~stopper() { stop(); }  // before the waiter is joined
  } stop_on_return{stop_wait};

  for (;;) {
    std::optional<base::Error> reason;
    bool tick = false;
    // A new timer is made on each turn, so the presence interval counts from the end of the
    // previous hello. Whichever comes first, the end of the wait or the tick, decides what happens
    // next.
    auto got = base::Select(
        ctx, base::OnRecv(ended, [&](std::optional<base::Error> e) { reason = std::move(e); }),
        base::OnRecv(clock_.After(kPresenceEvery),
                     [&](std::optional<base::Clock::TimePoint>) { tick = true; }));
    if (!got) return {};
    if (!tick) return {.how = waitEnd::lost, .err = std::move(reason)};
    auto hello = link_.Hello(ctx);
    if (hello) continue;
    if (ctx.Done()) return {};
    if (cloud::IsCredential(hello.error())) return {.how = waitEnd::fatal, .err = hello.error()};
    // A failed presence hello is only logged. The waiter decides whether the connection is lost,
    // so a brief backend error does not drop a working subscription.
    logf(fmt::format("presence hello failed: {}", hello.error()));
  }
}

// Starts from a background context because the one given to Run may already have ended, which
// would cancel the unsubscribe before it was sent. The timeout keeps an unresponsive backend from
// holding up the exit.
void pushServer::Shutdown() {
  const auto background = base::Context::Background();
  const std::string channel = link_.StoredChannel(background);
  if (!channel.empty()) {
    auto [ctx, cancel] = base::WithTimeout(background, kUnsubscribeTimeout, clock_);
    (void)link_.Unsubscribe(ctx, channel);
    cancel();
  }
  // Runs whether or not there was a channel and whatever the unsubscribe returned, so the blob
  // side is stopped in each case.
  if (stop_blobs_) stop_blobs_();
}

}  // namespace mirevo::cli
