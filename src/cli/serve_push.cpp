// The push server's ties to the blob server: pushes into requests, answers into backend calls,
// and the assembly of both for a command.

#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "cli/serve.h"

namespace mirevo::cli {

namespace {

// The text member `key` of a JSON object, read alone: empty when the data is not an object,
// lacks the member, or holds something other than text there.
std::string memberText(std::string_view data, std::string_view key) {
  auto j = base::ParseJSON(data);
  if (!j || !j->is_object()) return {};
  const base::Json* v = base::FindKey(*j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

cloud::PushHandler makePushHandler(std::shared_ptr<fetchSink> sink) {
  return [sink = std::move(sink)](const cloud::Push& p) {
    const bool thumb =
        p.Event == "thumb.make" || (p.Event == "make" && smhHasSegment(p.SMH, "thumb"));
    const bool blob =
        p.Event == "blob.fetch" || (p.Event == "fetch" && smhHasSegment(p.SMH, "blob"));
    if (thumb) {
      auto req = blobserve::ParseThumbRequest(p.Data);
      if (req) {
        if (!req->SHA256.empty()) sink->Enqueue(req->FetchRequest());
        return;
      }
      // Answered by its hash when it names one; the sink refuses (and logs) one too long to keep.
      if (const std::string sha = memberText(p.Data, "sha256"); !sha.empty())
        sink->FailThumb(sha, blobserve::kReadError);
    } else if (blob) {
      auto req = blobserve::ParseFetchRequest(p.Data);
      if (req) {
        sink->Enqueue(std::move(*req));
        return;
      }
      if (const std::string id = memberText(p.Data, "requestId"); !id.empty())
        sink->Fail(id, blobserve::kReadError);
    }
  };
}

namespace {

constexpr std::string_view kBlobAnswered = "request is not pending";
constexpr std::string_view kThumbAnswered = "thumb not requested";

class sessionOps final : public responderSession {
 public:
  explicit sessionOps(cloud::Session& s) : s_(s) {}
  base::Status BlobFetchDone(const base::Context& ctx, std::string_view request_id,
                             std::int64_t size, std::string_view content_type) override {
    return s_.BlobFetchDone(ctx, request_id, size, content_type);
  }
  base::Status BlobFetchFailed(const base::Context& ctx, std::string_view request_id,
                               std::string_view reason) override {
    return s_.BlobFetchFailed(ctx, request_id, reason);
  }
  base::Status ThumbDone(const base::Context& ctx, std::string_view sha256, std::int64_t size,
                         std::string_view content_type) override {
    return s_.ThumbDone(ctx, sha256, size, content_type);
  }
  base::Status ThumbFailed(const base::Context& ctx, std::string_view sha256,
                           std::string_view reason) override {
    return s_.ThumbFailed(ctx, sha256, reason);
  }

 private:
  cloud::Session& s_;
};

}  // namespace

std::unique_ptr<responderSession> sessionAnswers(cloud::Session& session) {
  return std::make_unique<sessionOps>(session);
}

base::Status cloudResponder::settle(base::Status st, std::string_view already,
                                    std::string_view what) {
  if (st) return st;
  const cloud::APIError* api = st.error().As<cloud::APIError>();
  if (api == nullptr || api->Message != already) return st;
  if (log_ != nullptr) {
    log_->Line(fmt::format(
        "{}: {} already answered (another runner process on this machine may have served it)",
        prefix_, blobserve::ShownRequestID(what)));
  }
  return {};
}

base::Status cloudResponder::Done(const base::Context& ctx, std::string_view request_id,
                                  std::int64_t size, std::string_view content_type) {
  return settle(session_.BlobFetchDone(ctx, request_id, size, content_type), kBlobAnswered,
                request_id);
}

base::Status cloudResponder::Failed(const base::Context& ctx, std::string_view request_id,
                                    std::string_view reason) {
  return settle(session_.BlobFetchFailed(ctx, request_id, reason), kBlobAnswered, request_id);
}

base::Status cloudResponder::ThumbDone(const base::Context& ctx, std::string_view sha256,
                                       std::int64_t size, std::string_view content_type) {
  return settle(session_.ThumbDone(ctx, sha256, size, content_type), kThumbAnswered, sha256);
}

base::Status cloudResponder::ThumbFailed(const base::Context& ctx, std::string_view sha256,
                                         std::string_view reason) {
  return settle(session_.ThumbFailed(ctx, sha256, reason), kThumbAnswered, sha256);
}

namespace {

// The blob server as the push handler's sink, until it is detached: the handler may outlive
// the server (the client joins its push tasks only when it is destroyed), and pushes that
// come after the detach are dropped.
class detachableSink final : public fetchSink {
 public:
  explicit detachableSink(blobserve::Server& s) : server_(&s) {}

  void Enqueue(blobserve::FetchRequest req) override {
    base::MutexLock lock(mu_);
    if (server_ != nullptr) server_->Enqueue(std::move(req));
  }
  void Fail(std::string_view request_id, std::string_view reason) override {
    base::MutexLock lock(mu_);
    if (server_ != nullptr) server_->Fail(request_id, reason);
  }
  void FailThumb(std::string_view sha256, std::string_view reason) override {
    base::MutexLock lock(mu_);
    if (server_ != nullptr) server_->FailThumb(sha256, reason);
  }
  void Detach() {
    base::MutexLock lock(mu_);
    server_ = nullptr;
  }

 private:
  base::Mutex mu_;  // held only across the server's calls, which never block
  blobserve::Server* server_ GUARDED_BY(mu_);
};

// What newPushServer builds and the push server keeps, in the order of their making.
struct serveParts {
  std::unique_ptr<pushLink> link;
  std::unique_ptr<responderSession> answers;
  std::unique_ptr<cloudResponder> responder;
  std::unique_ptr<blobserve::Server> blobs;
  std::shared_ptr<detachableSink> sink;
  base::CancelFunc cancel_run;

  ~serveParts() {
    if (sink) sink->Detach();
    cancel_run();
    if (blobs) blobs->Wait();  // at once after a Shutdown, which waited already
  }
};

}  // namespace

std::unique_ptr<pushServer> newPushServer(const base::Context& ctx, index::DB& db,
                                          cloud::Client& client, const cloudsync::Syncer& syncer,
                                          serveOptions opts, const base::Clock& clock) {
  auto parts = std::make_shared<serveParts>();
  parts->link = clientLink(db, client, syncer);
  parts->answers = sessionAnswers(*syncer.Session);
  parts->responder = std::make_unique<cloudResponder>(*parts->answers, opts.Log, opts.Prefix);
  blobserve::Options bo;  // the rest at their defaults
  bo.MaxConcurrent = opts.MaxConcurrent;
  bo.RequestTimeout = opts.RequestTimeout;
  bo.Progress = opts.Log;
  bo.Clock = &clock;
  parts->blobs = blobserve::Server::New(db, *parts->responder, bo);
  auto [run, cancel_run] = base::WithCancel(ctx);
  parts->cancel_run = cancel_run;
  parts->blobs->Start(run);
  parts->sink = std::make_shared<detachableSink>(*parts->blobs);
  client.SetPushHandler(makePushHandler(parts->sink));

  blobserve::Server* blobs = parts->blobs.get();
  pushLink& link = *parts->link;
  return std::make_unique<pushServer>(
      link, std::move(opts), clock,
      [blobs, cancel = cancel_run] {
        cancel();
        blobs->Wait();
      },
      std::move(parts));
}

}  // namespace mirevo::cli
