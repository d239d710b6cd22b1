#pragma once

// Serve mode: the push server keeps this runner subscribed to its push channel, says hello
// periodically so that the backend sees it present, reconnects when the link drops, and turns
// blob and thumbnail pushes into requests for the blob server, whose answers go back to the
// backend through cloudResponder. `serve` runs it alone; `watch` runs it beside the folder
// watcher with options of its own (serveOptionsFor).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_sink.h"
#include "base/mutex.h"
#include "blobserve/server.h"
#include "cloud/client.h"
#include "cloud/operations.h"
#include "cloudsync/syncer.h"
#include "index/db.h"

namespace mirevo::cli {

// The serving log: every line of the push server and the blob server goes through one mutex
// and is written whole, so lines from concurrent tasks never interleave. `serve` writes it to
// standard error; `watch` hands its own sink (the runner log) instead.
using lockedWriter = base::StreamSink;

// Who runs the push server: the settings that differ between the two users.
enum class serveUser { serve, watch };

// The push server's settings.
struct serveOptions {
  int MaxConcurrent = 2;                                             // simultaneous blob requests
  std::chrono::nanoseconds RequestTimeout{std::chrono::minutes(2)};  // one request's limit
  base::LogSink* Log = nullptr;  // the push server's and the blob server's lines; null: silence
  std::string Prefix;            // put in front of the push server's lines ("serve", "watch")
  // fmt format of the line written after each successful subscription: {0} is the channel,
  // {1} MaxConcurrent and {2} RequestTimeout (as a duration text such as "2m0s").
  std::string ListeningFormat;
  // A hello without a push channel: retried after the delay (true), or the end of the server
  // with errNoChannel (false).
  bool RetryWithoutChannel = false;
};

// The options of `user` with the given concurrency, request timeout and log.
serveOptions serveOptionsFor(serveUser user, int max_concurrent,
                             std::chrono::nanoseconds request_timeout, base::LogSink* log);

// "the server did not assign a realtime channel; cannot listen for pushes": a hello that named
// no channel while none is stored, when the options do not retry. Test with Error::Is().
const base::Error& errNoChannel();

// The most simultaneous blob requests a command accepts: each is a thread of its own, and
// more than this only contends for the same disk and uplink.
inline constexpr int kMaxConcurrentLimit = 64;

// The first retry delay and the cap of the doubling.
inline constexpr std::chrono::seconds kFirstRetryDelay{1};
inline constexpr std::chrono::seconds kMaxRetryDelay{30};
// A connection that lasted this long starts the back-off afresh.
inline constexpr std::chrono::seconds kStableConnection{30};
// How often a subscribed server says hello to stay present.
inline constexpr std::chrono::seconds kPresenceEvery{30};
// The bound on the unsubscribe sent when stopping.
inline constexpr std::chrono::seconds kUnsubscribeTimeout{5};

// The delay after `d`: twice it, at most kMaxRetryDelay.
std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds d);

// Waits `d` on `clock`: true when the full time passed, false when `ctx` ended first.
bool sleepCtx(const base::Context& ctx, const base::Clock& clock, std::chrono::nanoseconds d);

// True when one of the ":"-separated pieces of `smh` equals `segment` exactly.
bool smhHasSegment(std::string_view smh, std::string_view segment);

// What the push handler needs of the blob server: queueing a request, and failing one whose
// push could not be read. None of them may block. Thread-safe.
class fetchSink {
 public:
  virtual ~fetchSink() = default;
  virtual void Enqueue(blobserve::FetchRequest req) = 0;
  virtual void Fail(std::string_view request_id, std::string_view reason) = 0;
  virtual void FailThumb(std::string_view sha256, std::string_view reason) = 0;
};

// The push handler for Client::SetPushHandler: a thumbnail push ("thumb.make", or "make" on a
// routing header with a "thumb" segment) becomes the thumbnail's request, a blob push
// ("blob.fetch", or "fetch" with a "blob" segment) a blob request; any other push is ignored.
// Data that cannot be read as the request is failed with "read_error" when its hash (thumbnail)
// or request id (blob) can still be read, and ignored otherwise. The handler keeps `sink`.
cloud::PushHandler makePushHandler(std::shared_ptr<fetchSink> sink);

// The four answering operations of a Session, which cloudResponder calls. Thread-safe.
class responderSession {
 public:
  virtual ~responderSession() = default;
  virtual base::Status BlobFetchDone(const base::Context& ctx, std::string_view request_id,
                                     std::int64_t size, std::string_view content_type) = 0;
  virtual base::Status BlobFetchFailed(const base::Context& ctx, std::string_view request_id,
                                       std::string_view reason) = 0;
  virtual base::Status ThumbDone(const base::Context& ctx, std::string_view sha256,
                                 std::int64_t size, std::string_view content_type) = 0;
  virtual base::Status ThumbFailed(const base::Context& ctx, std::string_view sha256,
                                   std::string_view reason) = 0;
};

// The operations of `session`, which must outlive the result.
std::unique_ptr<responderSession> sessionAnswers(cloud::Session& session);

// The blob server's Responder in serve mode: each answer is the matching backend operation.
// An answer that the backend refuses because it was already given ("request is not pending"
// for blobs, "thumb not requested" for thumbnails, exactly) counts as given, and is logged as
// "<prefix>: <id or hash> already answered (...)"; every other error is returned as it is.
class cloudResponder final : public blobserve::Responder {
 public:
  // `session` must outlive the responder; `log` may be null.
  cloudResponder(responderSession& session, base::LogSink* log, std::string prefix)
      : session_(session), log_(log), prefix_(std::move(prefix)) {}

  base::Status Done(const base::Context& ctx, std::string_view request_id, std::int64_t size,
                    std::string_view content_type) override;
  base::Status Failed(const base::Context& ctx, std::string_view request_id,
                      std::string_view reason) override;
  base::Status ThumbDone(const base::Context& ctx, std::string_view sha256, std::int64_t size,
                         std::string_view content_type) override;
  base::Status ThumbFailed(const base::Context& ctx, std::string_view sha256,
                           std::string_view reason) override;

 private:
  // `st`, or success when it is an APIError reading exactly `already` (logged for `what`).
  base::Status settle(base::Status st, std::string_view already, std::string_view what);

  responderSession& session_;
  base::LogSink* const log_;
  const std::string prefix_;
};

// What the push server needs of the realtime link: hello (which stores the channel it names),
// the stored channel, and the client's subscription calls. newPushServer makes the real one
// over a Client, a Syncer and the index; tests stand in for it. Thread-safe.
class pushLink {
 public:
  virtual ~pushLink() = default;
  // Hello of the Syncer: the reply, or the backend's or the index's error.
  virtual base::Result<cloud::HelloResponse> Hello(const base::Context& ctx) = 0;
  // The channel that the last hello naming one stored; empty when none (or unreadable).
  virtual std::string StoredChannel(const base::Context& ctx) = 0;
  // Subscribe / Unsubscribe of the Client for this one channel.
  virtual base::Status Subscribe(const base::Context& ctx, const std::string& channel) = 0;
  virtual base::Status Unsubscribe(const base::Context& ctx, const std::string& channel) = 0;
  // Wait of the Client: the reason the subscribed connection ended, or the context's error.
  virtual base::Error Wait(const base::Context& ctx) = 0;
};

// The link of a command: hello of `syncer`, the channel stored in `db`, the subscription calls
// of `client`. All three must outlive it.
std::unique_ptr<pushLink> clientLink(index::DB& db, cloud::Client& client,
                                     const cloudsync::Syncer& syncer);

// Keeps the runner subscribed to its push channel until stopped. Run and Shutdown are called
// by one task, in that order.
class pushServer {
 public:
  // A server over `link`; `stop_blobs` cancels the work it feeds and waits for it to finish
  // (Shutdown's last step; may be empty). The link and the clock must outlive the server.
  pushServer(pushLink& link, serveOptions opts, const base::Clock& clock,
             std::function<void()> stop_blobs);
  // The same, keeping `parts` (what the link and `stop_blobs` refer to) until destroyed.
  pushServer(pushLink& link, serveOptions opts, const base::Clock& clock,
             std::function<void()> stop_blobs, std::shared_ptr<void> parts);
  pushServer(const pushServer&) = delete;
  pushServer& operator=(const pushServer&) = delete;

  // Says hello, subscribes to the channel and waits while subscribed, again and again, with a
  // retry delay that starts at 1 s and doubles up to 30 s (a connection that lasted 30 s starts
  // it afresh). Returns success when `ctx` ends, the error of a rejected credential (hello or
  // presence hello), or errNoChannel (when the options do not retry a hello without channel).
  base::Status Run(const base::Context& ctx);

  // Sends an unsubscribe for the stored channel, bounded by 5 s (its result ignored), then
  // stops the blob work and waits for it. Call once, after Run returned.
  void Shutdown();

 private:
  // How a subscribed wait ended.
  struct waitEnd {
    enum { lost, fatal, stopped } how = stopped;
    std::optional<base::Error> err;  // the connection's reason (lost), the credential (fatal)
  };
  // Waits while subscribed, with a presence hello every 30 s: until the connection ends, a
  // presence hello finds the credential rejected, or `ctx` ends.
  waitEnd waitSubscribed(const base::Context& ctx);
  // Writes "<prefix>: <text>" to the log.
  void logf(std::string_view text) const;

  // Constant after construction.
  pushLink& link_;
  const serveOptions opts_;
  const base::Clock& clock_;
  std::function<void()> stop_blobs_;
  std::shared_ptr<void> parts_;
};

// The push server of a command: a blob server over `db` (options at their defaults but
// MaxConcurrent and RequestTimeout, log lines to opts.Log) answering through a cloudResponder
// on the syncer's session, started under a cancellable child of `ctx`, and its push handler
// installed on `client` (before the first connection, so every connection delivers pushes).
// `db`, `client`, `syncer` (and its session) and `clock` must outlive the server. Pushes that
// reach the handler after the server is gone are ignored.
std::unique_ptr<pushServer> newPushServer(const base::Context& ctx, index::DB& db,
                                          cloud::Client& client, const cloudsync::Syncer& syncer,
                                          serveOptions opts, const base::Clock& clock);

}  // namespace mirevo::cli
