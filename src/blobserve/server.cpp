#include "blobserve/server.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "base/task_group.h"
#include "base/waitgroup.h"
#include "blobserve/derive.h"
#include "blobserve/platform.h"
#include "blobserve/source.h"
#include "config/json_fields.h"
#include "index/db.h"

namespace mirevo::blobserve {

std::string ShownRequestID(std::string_view request_id) {
  constexpr std::size_t kShownBytes = 128;
  if (request_id.size() <= kShownBytes) return base::QuoteIfUnprintable(request_id);
  std::size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(request_id[cut]) & 0xC0) == 0x80) --cut;
  return base::QuoteIfUnprintable(request_id.substr(0, cut)) + "…";
}

namespace {

constexpr int kDefaultThumbBound = 800;
// How long an answer may take once the request's own deadline is spent.
constexpr std::chrono::seconds kAnswerTimeout{5};
// Answers that need no work (Fail, FailThumb, refusals) are sent by at most this many tasks,
// from a queue of this size: a flood of pushes costs a fixed number of threads, and what
// does not fit is dropped (the backend times such a request out on its own).
constexpr int kAnswerTasks = 4;
constexpr std::size_t kAnswerQueue = 128;
// Candidate paths tried per hash.
constexpr std::int64_t kMaxCandidates = 16;

const base::RealClock& realClock() {
  static const base::RealClock clock;
  return clock;
}

template <typename T>
T orDefault(T v, T def) {
  return v > T{} ? v : def;
}

Options withDefaults(Options o) {
  o.MaxConcurrent = orDefault(o.MaxConcurrent, 2);
  o.QueueSize = orDefault(o.QueueSize, 128);
  o.RequestTimeout =
      orDefault(o.RequestTimeout, std::chrono::nanoseconds(std::chrono::seconds(120)));
  o.MaxDecodePixels = orDefault<std::int64_t>(o.MaxDecodePixels, 80'000'000);
  o.MaxDecodeBytes = orDefault<std::int64_t>(o.MaxDecodeBytes, 268'435'456);
  o.MaxHEICDecodePixels = orDefault<std::int64_t>(o.MaxHEICDecodePixels, 50'000'000);
  o.MaxConcurrentHEIC = orDefault(o.MaxConcurrentHEIC, 1);
  o.MaxUploadBytes = orDefault<std::int64_t>(o.MaxUploadBytes, 8'589'934'592);
  o.JPEGQuality = orDefault(o.JPEGQuality, 82);
  return o;
}

// A live copy found for a hash, open and described by its descriptor.
struct found {
  base::UniqueFd fd;
  std::int64_t size = 0;
  std::string path;  // resolved; its name gives the content type
  fileStamp opened;  // as it was opened: a file written to since no longer holds the hash
};

// A request to fail without any work: only what its answer quotes.
struct failure {
  std::string id;  // the hash of a thumbnail, else the request id
  bool thumb = false;
  std::string reason;
};

failure failed(const FetchRequest& req, std::string reason) {
  return {req.Thumb ? req.SHA256 : req.RequestID, req.Thumb, std::move(reason)};
}

// Whether an id may be kept and logged: a longer one is dropped at the door.
bool keepable(std::string_view id) { return id.size() <= kMaxFieldBytes; }

// The bytes to upload: the open file or a derived JPEG held in memory.
struct payload {
  std::optional<fdSource> file;
  std::string encoded;
  std::optional<stringSource> memory;
  std::int64_t length = 0;
  std::string content_type;
  std::string_view code;  // why there is no payload ("" means read_error)

  byteSource* Source() {
    if (memory) return &*memory;
    if (file) return &*file;
    return nullptr;
  }
};

}  // namespace

// ---- Requests

FetchRequest ThumbRequest::FetchRequest() const {
  blobserve::FetchRequest r;
  r.RequestID = "thumb:" + SHA256;
  r.SHA256 = SHA256;
  r.Variant = "thumb";
  r.MaxPixels = MaxPixels > 0 ? MaxPixels : kDefaultThumbBound;
  r.UploadURL = UploadURL;
  r.Key = Key;
  r.Thumb = true;
  return r;
}

namespace {

base::Result<base::Json> parseObject(std::string_view json) {
  auto j = base::ParseJSON(json);
  if (!j) return base::Fail(j.error());
  if (auto st = config::requireObject(*j); !st) return base::Fail(st.error());
  return j;
}

base::Status checkFields(std::initializer_list<std::pair<std::string_view, std::string_view>> fs) {
  for (const auto& [name, value] : fs) {
    if (value.size() > kMaxFieldBytes) {
      return base::Fail(
          base::Errorf("{}: {} bytes, more than {}", name, value.size(), kMaxFieldBytes));
    }
  }
  return {};
}

}  // namespace

base::Result<FetchRequest> ParseFetchRequest(std::string_view json) {
  auto j = parseObject(json);
  if (!j) return base::Fail(j.error());
  FetchRequest r;
  for (auto st :
       {config::readString(*j, "requestId", r.RequestID),
        config::readString(*j, "sha256", r.SHA256), config::readString(*j, "variant", r.Variant),
        config::readInt64(*j, "maxPixels", r.MaxPixels),
        config::readString(*j, "uploadUrl", r.UploadURL), config::readString(*j, "key", r.Key)}) {
    if (!st) return base::Fail(st.error());
  }
  if (auto st = checkFields({{"requestId", r.RequestID},
                             {"sha256", r.SHA256},
                             {"variant", r.Variant},
                             {"uploadUrl", r.UploadURL},
                             {"key", r.Key}});
      !st) {
    return base::Fail(st.error());
  }
  return r;
}

base::Result<ThumbRequest> ParseThumbRequest(std::string_view json) {
  auto j = parseObject(json);
  if (!j) return base::Fail(j.error());
  ThumbRequest r;
  for (auto st :
       {config::readString(*j, "sha256", r.SHA256),
        config::readString(*j, "uploadUrl", r.UploadURL), config::readString(*j, "key", r.Key),
        config::readInt64(*j, "maxPixels", r.MaxPixels)}) {
    if (!st) return base::Fail(st.error());
  }
  if (auto st = checkFields({{"sha256", r.SHA256}, {"uploadUrl", r.UploadURL}, {"key", r.Key}});
      !st) {
    return base::Fail(st.error());
  }
  return r;
}

// ---- Server

struct Server::Impl {
  Impl(index::DB& db_in, Responder& resp_in, Options o)
      : db(db_in),
        resp(resp_in),
        opts(withDefaults(o)),
        own_uploader(opts.HTTPClient ? nullptr : NewCurlUploader()),
        uploader(opts.HTTPClient ? opts.HTTPClient : own_uploader.get()),
        clock(opts.Clock ? *opts.Clock : realClock()),
        mime(opts.ContentTypes ? *opts.ContentTypes : MimeTable::System()),
        log(opts.Progress, "blobserve"),
        queue(static_cast<std::size_t>(opts.QueueSize)),
        failures(kAnswerQueue),
        heic_slots(static_cast<std::size_t>(opts.MaxConcurrentHEIC)) {
    env.max_decode_bytes = opts.MaxDecodeBytes;
    env.max_decode_pixels = opts.MaxDecodePixels;
    env.max_heic_decode_pixels = opts.MaxHEICDecodePixels;
    env.jpeg_quality = opts.JPEGQuality;
    env.heic_slots = &heic_slots;
    env.log = opts.Progress;
  }
  // The answer tasks send what is still queued, all within one answer timeout from now.
  ~Impl() {
    {
      base::MutexLock lock(answer_mu);
      drain = base::WithTimeout(base::Context::Background(), kAnswerTimeout, clock);
    }
    failures.Close();
    answers.Wait();
    base::MutexLock lock(answer_mu);
    drain->second();
  }

  void worker(const base::Context& run);
  void handle(const base::Context& run, const FetchRequest& req);
  void cancelled(const FetchRequest& req, const base::Error& why);
  base::Result<found> resolve(const base::Context& ctx, std::string_view sha256);
  payload choose(const base::Context& ctx, const FetchRequest& req, found& file);

  // The answers of a request: done or failed, by hash for a thumbnail, by id for a blob.
  base::Status sendDone(const base::Context& ctx, const FetchRequest& req, std::int64_t size,
                        std::string_view type) {
    return req.Thumb ? resp.ThumbDone(ctx, req.SHA256, size, type)
                     : resp.Done(ctx, req.RequestID, size, type);
  }
  base::Status sendFailed(const base::Context& ctx, const FetchRequest& req,
                          std::string_view reason) {
    return sendFailed(ctx, failed(req, ""), reason);
  }
  base::Status sendFailed(const base::Context& ctx, const failure& f, std::string_view reason) {
    return f.thumb ? resp.ThumbFailed(ctx, f.id, reason) : resp.Failed(ctx, f.id, reason);
  }
  // Calls `op` with the request context while it lives; once it has ended, with a fresh
  // 5-second context unless the server is shutting down (then nothing is sent).
  template <typename Op>
  void answer(const base::Context& req_ctx, const base::Context& run, Op op) {
    if (!req_ctx.Done()) {
      logAnswer(op(req_ctx));
      return;
    }
    if (run.Done()) return;
    answerFresh(op);
  }
  template <typename Op>
  void answerFresh(Op op, const base::Context& parent = base::Context::Background()) {
    auto [ctx, cancel] = base::WithTimeout(parent, kAnswerTimeout, clock);
    logAnswer(op(ctx));
    cancel();
  }
  void logAnswer(const base::Status& st) {
    if (!st) log(fmt::format("respondendo: {}", st.error().Text()));
  }
  // Hands `req` to the answer tasks to be failed, so the caller never waits for the backend;
  // starts them the first time. Dropped (and logged) when their queue is full.
  void failInBackground(failure f);
  // A request with a field too long to keep: answered by its id when that is short enough,
  // else dropped; the log line shows only the beginning of what it drops.
  void refuseOversized(std::string_view id, bool thumb) {
    if (keepable(id)) {
      log(fmt::format("pedido com campo longo demais, recusando {}", ShownRequestID(id)));
      failInBackground({std::string(id), thumb, std::string(kReadError)});
      return;
    }
    log(fmt::format("pedido com identificador de {} bytes ignorado: {}", id.size(),
                    ShownRequestID(id)));
  }
  // One answer task: sends the failures queued until the queue is closed and empty.
  void answerFailures();

  // Constant after construction.
  index::DB& db;
  Responder& resp;
  const Options opts;
  const std::unique_ptr<Uploader> own_uploader;  // when the options name none
  Uploader* const uploader;
  const base::Clock& clock;
  const MimeTable& mime;
  const base::AreaLog log;
  const base::Chan<FetchRequest> queue;
  const base::Chan<failure> failures;  // for the answer tasks; closed at destruction
  base::Semaphore heic_slots;
  deriveEnv env;
  // Set once the lack of a safe reopen has been logged: it applies to every file alike.
  std::atomic<bool> warned_no_reopen{false};

  // State below is protected by mu. Never held across I/O.
  base::Mutex mu;
  std::set<std::string, std::less<>> inflight GUARDED_BY(mu);  // queued or being handled
  std::optional<base::Context> parent GUARDED_BY(mu);          // the run context, once started

  // State of the answer tasks, protected by answer_mu.
  base::Mutex answer_mu;
  int answer_tasks GUARDED_BY(answer_mu) = 0;  // started so far
  // Set at destruction: the answers still queued are sent under it.
  std::optional<std::pair<base::Context, base::CancelFunc>> drain GUARDED_BY(answer_mu);

  // Last, so that their destructors join the tasks while the members above still exist.
  base::WaitGroup answers;  // the answer tasks
  base::WaitGroup workers;
};

void Server::Impl::worker(const base::Context& run) {
  for (;;) {
    auto next = queue.Recv(run);
    if (!next || !*next) break;  // shutdown (the queue is never closed)
    handle(run, std::move(**next));
  }
  // What is still queued meets a cancelled run context and is dropped unanswered.
  while (auto req = queue.TryRecv()) handle(run, *req);
}

void Server::Impl::handle(const base::Context& run, const FetchRequest& req) {
  struct leave {
    Impl& s;
    const std::string& id;
    ~leave() {
      base::MutexLock lock(s.mu);
      if (auto it = s.inflight.find(id); it != s.inflight.end()) s.inflight.erase(it);
    }
  } on_exit{*this, req.RequestID};

  auto [ctx, cancel] = base::WithTimeout(run, opts.RequestTimeout, clock);
  struct cancelOnExit {
    base::CancelFunc& f;
    ~cancelOnExit() { f(); }
  } release{cancel};
  if (auto e = ctx.Err()) return cancelled(req, *e);

  auto fail = [&](std::string_view reason) {
    answer(ctx, run, [&](const base::Context& c) { return sendFailed(c, req, reason); });
  };

  auto file = resolve(ctx, req.SHA256);
  if (!file) {
    log(fmt::format("{} sem candidato legível: {}", ShownRequestID(req.RequestID),
                    file.error().Text()));
    return fail(kNotFound);
  }
  if (file->size > opts.MaxUploadBytes) return fail(kTooLarge);

  payload p = choose(ctx, req, *file);
  byteSource* src = p.Source();
  if (src == nullptr) return fail(p.code.empty() ? kReadError : p.code);

  auto status = uploader->Put(ctx, req.UploadURL, *src, p.length, p.content_type);
  if (!status) {
    log(fmt::format("PUT de {} falhou: {}", ShownRequestID(req.RequestID), status.error().Text()));
    return fail(kReadError);
  }
  if (*status < 200 || *status > 299) {
    log(fmt::format("PUT de {} respondeu {}", ShownRequestID(req.RequestID), *status));
    return fail(kReadError);
  }
  // Written to while it was read: what went up is not (all) the content of that hash.
  if (auto now = stampOf(file->fd); !now || *now != file->opened) {
    log(fmt::format("{}: {} mudou durante o envio{}", ShownRequestID(req.RequestID),
                    base::QuoteIfUnprintable(file->path), now ? "" : ": " + now.error().Text()));
    return fail(kReadError);
  }
  answer(ctx, run,
         [&](const base::Context& c) { return sendDone(c, req, p.length, p.content_type); });
}

void Server::Impl::cancelled(const FetchRequest& req, const base::Error& why) {
  std::optional<base::Context> run;
  {
    base::MutexLock lock(mu);
    run = parent;
  }
  log(fmt::format("{} cancelado: {}", ShownRequestID(req.RequestID), why.Text()));
  if (!run || run->Done()) return;
  answerFresh([&](const base::Context& c) { return sendFailed(c, req, kReadError); });
}

base::Result<found> Server::Impl::resolve(const base::Context& ctx, std::string_view sha256) {
  auto copies = db.LiveCopiesBySHA256(ctx, sha256, kMaxCandidates);
  if (!copies) return base::Fail(copies.error());
  auto roots = db.ListRoots(ctx);
  if (!roots) return base::Fail(roots.error());
  std::vector<std::string> canonical;
  for (const auto& r : *roots) {
    auto c = resolveLinks(r.Path);
    canonical.push_back(c ? *c : cleanPath(r.Path));
  }

  std::optional<base::Error> last;
  for (const auto& copy : *copies) {
    auto path = resolveLinks(joinClean(copy.Root, copy.RelPath));
    if (!path) {
      last = path.error();
      continue;
    }
    const auto root = std::find_if(canonical.begin(), canonical.end(),
                                   [&](const std::string& r) { return isSubpath(r, *path); });
    if (root == canonical.end()) {
      last = base::Errorf("{} escapa das raízes", *path);
      continue;
    }
    // Opened from the root down: a folder swapped for a link since the check is not followed.
    auto f = openInside(*root, *path);
    if (!f) {
      if (f.error().Is(ErrNoSafeReopen()) && !warned_no_reopen.exchange(true)) {
        log(fmt::format("arquivos não podem ser abertos com segurança: {}",
                        ErrNoSafeReopen().Text()));
      }
      last = f.error();
      continue;
    }
    if (!f->regular) {
      last.reset();
      continue;
    }
    // The index vouches for the content only while size and time are the ones it saw.
    if (f->size != copy.Size || f->mtime_unix != copy.MtimeUnix) {
      last = base::Errorf("{} mudou desde a indexação", *path);
      continue;
    }
    return found{std::move(f->fd), f->size, std::move(*path), {f->size, f->mtime_ns}};
  }
  if (last) return base::Fail(*last);
  return base::Fail(base::Errorf("hash {} sem caminho vivo", ShownRequestID(sha256)));
}

payload Server::Impl::choose(const base::Context& ctx, const FetchRequest& req, found& file) {
  payload p;
  p.file.emplace(file.fd);
  if (req.Thumb || (req.Variant == "view" && req.MaxPixels > 0)) {
    const std::int64_t bound = req.MaxPixels > 0 ? req.MaxPixels : kDefaultThumbBound;
    deriveResult d = derive(ctx, *p.file, file.size,
                            static_cast<int>(std::min<std::int64_t>(bound, INT_MAX)), env);
    if (d.state == deriveEncoded) {
      p.encoded = std::move(d.payload);
      p.memory.emplace(p.encoded);
      p.length = static_cast<std::int64_t>(p.encoded.size());
      p.content_type = "image/jpeg";
      return p;
    }
    if (req.Thumb && d.state == deriveFailed) {
      p.file.reset();
      p.code = ctx.Done() ? kReadError : kUnsupported;
      return p;
    }
  }
  // The file unchanged; reads are positioned, so nothing needs rewinding.
  p.length = file.size;
  p.content_type = mime.ForName(file.path);
  return p;
}

void Server::Impl::failInBackground(failure f) {
  base::Status started;
  int tasks = 0;
  {
    base::MutexLock lock(answer_mu);
    while (answer_tasks < kAnswerTasks) {
      started = answers.Go([this] { answerFailures(); });
      if (!started) break;
      ++answer_tasks;
    }
    tasks = answer_tasks;
  }
  if (!started) log(fmt::format("respondendo: {}", started.error().Text()));
  std::string id = f.id;
  // With no task to send it, a queued answer would wait unseen until the server is destroyed.
  if (tasks == 0) {
    log(fmt::format("respondendo: {} fica sem resposta", ShownRequestID(id)));
  } else if (!failures.TrySend(std::move(f))) {
    log(fmt::format("respondendo: fila de respostas cheia, {} fica sem resposta",
                    ShownRequestID(id)));
  }
}

void Server::Impl::answerFailures() {
  while (auto next = failures.Recv(base::Context::Background())) {
    if (!*next) return;  // closed and empty
    const failure& f = **next;
    base::Context parent = base::Context::Background();
    {
      base::MutexLock lock(answer_mu);
      if (drain) parent = drain->first;
    }
    answerFresh([&](const base::Context& c) { return sendFailed(c, f, f.reason); }, parent);
  }
}

std::unique_ptr<Server> Server::New(index::DB& db, Responder& resp, Options opts) {
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(db, resp, opts)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

void Server::Start(const base::Context& run) {
  {
    base::MutexLock lock(impl_->mu);
    impl_->parent = run;
  }
  for (int i = 0; i < impl_->opts.MaxConcurrent; ++i) {
    if (auto st = impl_->workers.Go([impl = impl_.get(), run] { impl->worker(run); }); !st) {
      // The next would fail the same way: serve with the workers there are.
      impl_->log(fmt::format("worker: {}", st.error().Text()));
      break;
    }
  }
}

void Server::Wait() { impl_->workers.Wait(); }

void Server::Enqueue(FetchRequest req) {
  if (req.RequestID.empty()) return;
  // A thumbnail's id is made here from its hash ("thumb:" and the hash): only the hash came in.
  if ((!req.Thumb && !keepable(req.RequestID)) || !keepable(req.SHA256) || !keepable(req.Variant) ||
      !keepable(req.UploadURL) || !keepable(req.Key)) {
    impl_->refuseOversized(req.Thumb ? req.SHA256 : req.RequestID, req.Thumb);
    return;
  }
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->inflight.contains(req.RequestID)) return;
    std::string id = req.RequestID;
    // A refused request is left untouched, so it can still be answered below.
    if (impl_->queue.TrySend(std::move(req))) {
      impl_->inflight.insert(std::move(id));
      return;
    }
  }
  impl_->log(fmt::format("fila cheia, recusando {}", ShownRequestID(req.RequestID)));
  impl_->failInBackground(failed(req, std::string(kReadError)));
}

void Server::Fail(std::string_view request_id, std::string_view reason) {
  if (!keepable(request_id)) return impl_->refuseOversized(request_id, false);
  impl_->failInBackground({std::string(request_id), false, std::string(reason)});
}

void Server::FailThumb(std::string_view sha256, std::string_view reason) {
  if (!keepable(sha256)) return impl_->refuseOversized(sha256, true);
  impl_->failInBackground({std::string(sha256), true, std::string(reason)});
}

}  // namespace mirevo::blobserve
