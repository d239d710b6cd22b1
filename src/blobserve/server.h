#pragma once

// The blob request server: the web gallery asks for a file it knows only by its SHA-256, as the
// file's own bytes (a blob fetch) or as a small JPEG (a thumbnail). The server finds a live local
// copy, uploads the bytes with one PUT to the address that came with the request, and answers
// through the Responder its owner supplies. A bounded queue feeds a small pool of workers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_sink.h"
#include "blobserve/mime.h"
#include "blobserve/upload.h"

namespace mirevo::index {
class DB;
}  // namespace mirevo::index

namespace mirevo::blobserve {

// One unit of work: the push payload of a blob fetch, or a converted thumbnail request.
struct FetchRequest {
  std::string RequestID;       // "requestId": answer key of a blob fetch and de-duplication key
  std::string SHA256;          // "sha256": lower-case hex digest of the wanted content
  std::string Variant;         // "variant": "view" asks for a bounded rendition; else the bytes
  std::int64_t MaxPixels = 0;  // "maxPixels": bound of the longer edge of a rendition
  std::string UploadURL;       // "uploadUrl": receives the bytes with a PUT
  std::string Key;             // "key": storage key; carried, not used
  bool Thumb = false;          // from a thumbnail push: thumbnail answers, always derived

  bool operator==(const FetchRequest&) const = default;
};

// The push payload of a thumbnail request.
struct ThumbRequest {
  std::string SHA256;          // "sha256"
  std::string UploadURL;       // "uploadUrl"
  std::string Key;             // "key"
  std::int64_t MaxPixels = 0;  // "maxPixels"; 0 or less means 800

  // The request the server handles: id "thumb:" + hash (so one thumbnail per hash is in
  // flight), variant "thumb", the bound or 800, Thumb set.
  blobserve::FetchRequest FetchRequest() const;

  bool operator==(const ThumbRequest&) const = default;
};

// Longest request id, hash, upload address, key or variant a request may carry. A push may be tens
// of megabytes, and up to 128 requests wait in the queue: longer fields make it unreadable.
inline constexpr std::size_t kMaxFieldBytes = 4096;

// The push data of a blob fetch / a thumbnail request, read the way every backend frame is
// read (keys exact first, then without regard to case; unknown keys ignored). Errors: the text
// is not JSON, not an object, a field has the wrong type, or a text field is longer than
// kMaxFieldBytes. Any other hash is read as it is: one the index does not hold is not found.
base::Result<FetchRequest> ParseFetchRequest(std::string_view json);
base::Result<ThumbRequest> ParseThumbRequest(std::string_view json);

// A request id (or hash) as a log line shows it: the backend chooses it, so one that could end
// the line or steer a terminal is quoted, and one over 128 bytes is cut (quoting can make each
// byte four).
std::string ShownRequestID(std::string_view request_id);

// Failure reason codes sent through Responder::Failed / ThumbFailed.
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kReadError = "read_error";

// What the server needs from its owner to answer the backend. Each call gets a context with a
// deadline; an error is only logged. Called from several workers at once: must be thread-safe.
class Responder {
 public:
  virtual ~Responder() = default;
  // A blob fetch whose upload succeeded.
  virtual base::Status Done(const base::Context& ctx, std::string_view request_id,
                            std::int64_t size, std::string_view content_type) = 0;
  // A blob fetch that failed, with a reason code.
  virtual base::Status Failed(const base::Context& ctx, std::string_view request_id,
                              std::string_view reason) = 0;
  // A thumbnail whose upload succeeded, identified by its hash.
  virtual base::Status ThumbDone(const base::Context& ctx, std::string_view sha256,
                                 std::int64_t size, std::string_view content_type) = 0;
  // A thumbnail that failed, identified by its hash.
  virtual base::Status ThumbFailed(const base::Context& ctx, std::string_view sha256,
                                   std::string_view reason) = 0;
};

// Tuning of one server: every number 0 or below takes its default when the server is made.
// The last members hand the world in; each may be left null.
struct Options {
  int MaxConcurrent = 0;                       // worker tasks; default 2
  int QueueSize = 0;                           // queue capacity; default 128
  std::chrono::nanoseconds RequestTimeout{0};  // per request; default 120 s
  std::int64_t MaxDecodePixels = 0;            // default 80,000,000
  std::int64_t MaxDecodeBytes = 0;             // default 256 MiB
  std::int64_t MaxHEICDecodePixels = 0;        // default 50,000,000
  int MaxConcurrentHEIC = 0;                   // default 1
  std::int64_t MaxUploadBytes = 0;             // largest file served at all; default 8 GiB
  int JPEGQuality = 0;                         // default 82

  Uploader* HTTPClient = nullptr;           // uploads; null: libcurl with no overall timeout
  base::LogSink* Progress = nullptr;        // log lines ("blobserve: ..."); null: none
  const base::Clock* Clock = nullptr;       // deadlines; null: the real clock
  const MimeTable* ContentTypes = nullptr;  // null: the system's table (see mime.h)
};

// The server. Made with New, started once with Start; the owner cancels the run context,
// then calls Wait, before destroying it. Enqueue, Fail and FailThumb never block and may be
// called from any thread, before Start too.
class Server {
 public:
  // A server over the index `db` answering through `resp` (both must outlive it), with the
  // options' defaults applied. No task runs yet: requests enqueued now wait in the queue.
  static std::unique_ptr<Server> New(index::DB& db, Responder& resp, Options opts);
  // Sends the answers of Fail, FailThumb and refusals still waiting, within 5 seconds in all.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the workers under `run`; its cancellation means shutdown: workers finish the
  // request in hand, drop what is queued without answering it, and end. Call once.
  void Start(const base::Context& run);
  // Blocks until every worker has ended (after the run context is cancelled).
  void Wait();
  // Queues `req`. An empty id is ignored; a duplicate of a queued or running request is
  // dropped without an answer; a full queue, or a field longer than kMaxFieldBytes, refuses
  // it at once with "read_error" (as Fail), or drops it when its own id is that long.
  void Enqueue(FetchRequest req);
  // Answers a blob fetch as failed without any work, from one of a few background answer
  // tasks with a fresh 5-second context. A flood that fills their queue is dropped, logged;
  // so is an id longer than kMaxFieldBytes.
  void Fail(std::string_view request_id, std::string_view reason);
  // The same for a thumbnail, identified by its hash.
  void FailThumb(std::string_view sha256, std::string_view reason);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirevo::blobserve
