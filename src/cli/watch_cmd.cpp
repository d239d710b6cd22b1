// The `watch` command: keeps the index current with the watch engine, runs a cloud pass after
// every batch, serves the gallery's requests beside it, and keeps the watcher's status in the
// index for `status`. Everything it says goes to the runner log.

#include "cli/watch.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/flags.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/open_index.h"
#include "cli/pair.h"
#include "cli/scan_cmd.h"
#include "cli/serve.h"
#include "cli/sync.h"
#include "cloud/operations.h"
#include "config/locations.h"
#include "config/token.h"
#include "lock/lock.h"
#include "logfile/logfile.h"
#include "watch/backend.h"
#include "watch/engine.h"
#include "watch/loop.h"

namespace mirevo::cli {
namespace {

using std::chrono::nanoseconds;

struct watchFlags {
  nanoseconds debounce{0}, max_wait{0}, rescan_every{0}, pull_every{0}, serve_timeout{0};
  std::int64_t workers = 0, max_watches = 0, max_concurrent = 0;
  bool scan_on_start = false, no_pull = false, no_serve = false;
  std::string server, project;
};

// The longest interval a flag can set (a century): beyond any run, and far enough from the end
// of the clock's range that a deadline computed from it cannot overflow.
constexpr nanoseconds kLongestInterval = std::chrono::hours(24 * 365 * 100);

// A cap no log reaches: opening leaves the log where it is.
constexpr std::uint64_t kNoTrim = std::numeric_limits<std::uint64_t>::max();

int clampInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

// Bytes to a stream (the console); a failed write is reported and clears the stream's state.
class streamWriter final : public logfile::Writer {
 public:
  explicit streamWriter(std::ostream& out) : out_(out) {}
  base::Result<std::size_t> Write(std::string_view p) override {
    out_.write(p.data(), static_cast<std::streamsize>(p.size()));
    out_.flush();
    if (!out_) {
      out_.clear();
      return base::Fail("writing to standard error failed");
    }
    return p.size();
  }

 private:
  std::ostream& out_;
};

// The same bytes to the log file and the console; the file's outcome is the result.
class teeWriter final : public logfile::Writer {
 public:
  teeWriter(logfile::Writer& file, logfile::Writer& console) : file_(file), console_(console) {}
  base::Result<std::size_t> Write(std::string_view p) override {
    auto r = file_.Write(p);
    (void)console_.Write(p);
    return r;
  }

 private:
  logfile::Writer& file_;
  logfile::Writer& console_;
};

// The runner log file, which can be put back after the lock holder trimmed it. Replaced only
// before any other task logs.
class reopenableFile final : public logfile::Writer {
 public:
  explicit reopenableFile(std::unique_ptr<logfile::File> f) : f_(std::move(f)) {}
  base::Result<std::size_t> Write(std::string_view p) override { return f_->Write(p); }
  const std::string& Path() const { return f_->Path(); }
  void Reset(std::unique_ptr<logfile::File> f) { f_ = std::move(f); }

 private:
  std::unique_ptr<logfile::File> f_;
};

// The log of one run: "runner.log" in the log directory with time stamps (and the console
// when standard error is one), or standard error alone when the file cannot be opened; every
// line redacted, one whole line at a time. The file is flushed and closed at destruction.
class watchLog {
 public:
  explicit watchLog(Io& io) : console_(io.err), fallback_(io.err) {
    base::Result<std::unique_ptr<logfile::File>> file = base::Fail("");
    auto dir = config::LogDir(io.env);
    // Not trimmed yet: moving the log aside is for the lock holder (TrimHeld), or a refused
    // second watcher would move the running one's log.
    if (dir) file = logfile::Open(*dir + "/runner.log", kNoTrim);
    if (!dir || !file) {
      const base::Error& err = dir ? file.error() : dir.error();
      io.err << "warning: could not open runner log: " << err.Text() << '\n';
      io.err.flush();
      dest_ = &console_;
    } else {
      file_.emplace(std::move(*file));
      stamps_.emplace(*file_, io.clock);
      if (stderrIsConsole()) {
        tee_.emplace(*stamps_, console_);
        dest_ = &*tee_;
      } else {
        dest_ = &*stamps_;
      }
    }
    sink_.emplace(*dest_, fallback_, secrets_);
  }
  ~watchLog() {
    if (stamps_) (void)stamps_->Flush();
  }
  watchLog(const watchLog&) = delete;
  watchLog& operator=(const watchLog&) = delete;

  // Applies the size cap once this process holds the watch lock: a log over it becomes the
  // ".1" generation and a fresh one is opened. A failure keeps the current file. Only before
  // any other task logs.
  void TrimHeld() {
    if (!file_) return;
    const std::string path = file_->Path();
    if (auto st = logfile::TrimIfLarge(path, logfile::kMaxLogBytes); !st) {
      sink_->Line("warning: could not trim runner log: " + st.error().Text());
      return;
    }
    auto f = logfile::Open(path, kNoTrim);
    if (!f) {
      // The lines go on to the moved file, under its new name, until the next start.
      sink_->Line("warning: could not reopen runner log after trimming it: " + f.error().Text());
      return;
    }
    file_->Reset(std::move(*f));
  }

  // Keeps `secret` out of every later line. Only before any other task logs.
  void AddSecret(std::string secret) {
    secrets_.push_back(std::move(secret));
    sink_.reset();
    sink_.emplace(*dest_, fallback_, secrets_);
  }

  base::LogSink& sink() { return *sink_; }
  // `text` as it would be logged.
  std::string Redact(std::string_view text) const { return sink_->Redact(text); }

 private:
  streamWriter console_;
  base::StreamSink fallback_;
  std::optional<reopenableFile> file_;
  std::optional<logfile::TimestampWriter> stamps_;
  std::optional<teeWriter> tee_;
  logfile::Writer* dest_ = nullptr;
  std::vector<std::string> secrets_;
  std::optional<redactedLog> sink_;
};

std::int64_t unixSeconds(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

bool isCancellation(const base::Error& err) {
  return err.Is(base::ErrCanceled()) || err.Is(base::ErrDeadlineExceeded());
}

}  // namespace

base::Status serveUntilStopped(const base::Context& ctx, pushServer& server, base::LogSink& w,
                               const base::Clock& clock) {
  nanoseconds delay{0};
  for (;;) {
    base::Status st = server.Run(ctx);
    if (st || ctx.Done() || cloud::IsCredential(st.error())) return st;
    // Serving is a side job of the watch: an unexpected end must not stop local indexing.
    delay = nextCloudBackoff(delay);
    w.Line(fmt::format("watch: serving stopped ({}); restarting in {}", st.error().Text(),
                       base::FormatDuration(delay)));
    if (!sleepCtx(ctx, clock, delay)) return {};
  }
}

int runWatch(const base::Context& ctx, std::span<const std::string> args, Io& io) {
  base::FlagSet flags("watch", io.err);
  watchFlags f;
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  flags.Duration("debounce", &f.debounce, seconds(3), "quiet period that closes a batch");
  flags.Duration("max-wait", &f.max_wait, seconds(30),
                 "longest a continuous stream of events delays a batch");
  flags.Duration("rescan-every", &f.rescan_every, hours(168),
                 "safety-net full rescan interval (0 disables)");
  flags.Int("workers", &f.workers, 0, "hashing workers (default: config value or NumCPU/2)");
  flags.Bool("scan-on-start", &f.scan_on_start, false,
             "also rescan every root at startup (catches changes made while the runner was "
             "stopped)");
  flags.Duration("pull-every", &f.pull_every, minutes(15),
                 "pull missing attachments at this interval");
  flags.Bool("no-pull", &f.no_pull, false, "disable automatic attachment pulls");
  flags.Int("max-watches", &f.max_watches, 0,
            "Linux only: inotify watch budget (default: half of max_user_watches)");
  flags.Bool("no-serve", &f.no_serve, false,
             "only index: don't answer file/thumbnail requests from the gallery");
  flags.Int("max-concurrent", &f.max_concurrent, 2,
            "simultaneous blob.fetch and thumb.make uploads");
  flags.Duration("serve-timeout", &f.serve_timeout, seconds(120),
                 "per-request timeout for blob.fetch and thumb.make");
  flags.String("server", &f.server, "", "zentrel WebSocket base URL");
  flags.String("project", &f.project, "", "zentrel project key");
  if (!flags.Parse(args)) return 2;
  if (f.rescan_every == nanoseconds::zero()) f.rescan_every = nanoseconds(-1);
  // Deadlines are these added to a clock reading; near the end of the duration range the sum
  // would wrap into the past and come due at once, again and again.
  for (nanoseconds* d : {&f.debounce, &f.max_wait, &f.rescan_every, &f.pull_every}) {
    *d = std::min(*d, kLongestInterval);
  }

  // Declared in the reverse of the order they are let go on the way out: the log file last,
  // then the index, the lock, the backend, and first of all the "stopped" status.
  watchLog log(io);
  base::LogSink& w = log.sink();
  const auto fail = [&w](const base::Error& err, int code) {
    w.Line("error: " + err.Text());
    return code;
  };

  auto opened = openIndex(ctx, io.env);
  if (!opened) {
    return fail(opened.error(),
                opened.error().Text().find("not initialized") != std::string::npos ? 4 : 1);
  }
  index::DB& db = *opened->db;
  config::Config& cfg = opened->cfg;

  auto held = lock::Acquire(cfg.DataDir, "watch", io.clock);
  if (!held) return fail(held.error(), held.error().As<lock::LockedError>() != nullptr ? 4 : 1);
  log.TrimHeld();

  const cloudEnv env = commandCloudEnv(io.env, io.clock);
  const endpoint ep = resolveEndpoint(env, &cfg, f.server, f.project);
  if (ep.project.empty()) {
    return fail(base::Error("no project configured: use `mirevo-runner pair --project <key>` or "
                            "set MIREVO_PROJECT"),
                4);
  }
  auto token = config::LoadToken(io.env);
  if (!token) return fail(token.error(), 1);
  log.AddSecret(*token);
  if (token->empty()) {
    return fail(base::Errorf("not paired: run `mirevo-runner pair --project {}` first", ep.project),
                4);
  }
  auto roots = db.ListRoots(ctx);
  if (!roots) return fail(roots.error(), 1);
  if (roots->empty()) return fail(base::Error("no roots configured — use `roots add <path>`"), 4);

  // What the cloud steps share: the volume, and the client (closed when `link` goes).
  cloudLink link;
  auto usage = measureVolume(ctx, db, cfg, env.volume);
  if (!usage) return fail(base::Wrapf(usage.error(), "measuring disk"), 1);
  link.usage = *usage;
  if (auto st = cfg.EnsureSessionID(io.env, io.clock); !st) return fail(st.error(), 1);

  std::unique_ptr<watch::Backend> backend =
      watch::NewBackend({.MaxWatches = clampInt(f.max_watches), .Log = &w});
  struct backendCloser {
    watch::Backend& b;
    ~backendCloser() { (void)b.Close(); }
  } close_backend{*backend};

  auto made = watch::Engine::New(ctx, db, *roots,
                                 watch::Options{.Debounce = f.debounce,
                                                .MaxWait = f.max_wait,
                                                .RescanEvery = f.rescan_every,
                                                .Workers = effectiveWorkers(f.workers, cfg),
                                                .Clock = &io.clock,
                                                .Hooks = backend.get(),
                                                .Log = &w,
                                                .Inbox = cfg.Inbox});
  if (!made) return fail(made.error(), 1);
  watch::Engine& engine = **made;
  for (const index::Root& r : *roots) {
    if (auto st = backend->AddRoot(r.Path); !st) engine.MarkUnavailable(r.Path, st.error());
    if (f.scan_on_start) engine.RequestScan(r.Path);
  }

  link.client = newClient(env, cfg, ep.server, ep.project);
  cloud::Client& client = *link.client;
  auto [serve_ctx, stop_serving] = base::WithCancel(ctx);

  // Serving: the push handler goes onto the client now, before the first pass dials, since a
  // connection keeps the handler it was opened with.
  const bool serving = !f.no_serve;
  std::optional<cloudsync::Syncer> serve_syncer;
  std::unique_ptr<pushServer> server;
  std::jthread serve_task;
  base::Chan<int> ended(2);  // 1: the loop ended, 2: the serving task ended
  base::Status serve_result;
  if (!serving) {
    w.Line(
        "watch: not serving requests (--no-serve): this machine only indexes; the gallery "
        "cannot fetch files from it and it makes no thumbnails");
  } else {
    if (f.max_concurrent < 1) return fail(base::Error("--max-concurrent must be >= 1"), 1);
    if (f.max_concurrent > kMaxConcurrentLimit) {
      return fail(base::Errorf("--max-concurrent must be <= {}", kMaxConcurrentLimit), 1);
    }
    // Zero or less would be replaced by the blob server's default while the serving line
    // showed the value given.
    if (f.serve_timeout <= nanoseconds::zero()) {
      return fail(base::Error("--serve-timeout must be > 0"), 1);
    }
    link.session.emplace(cloud::Authenticated(client, *token));
    serve_syncer = linkSyncer(db, cfg, link, io.clock, nullptr);
    serve_syncer->Inbox.clear();  // serving pulls nothing
    // The blob work outlives a cancelled command until Shutdown has unsubscribed.
    server = newPushServer(
        base::WithoutCancel(ctx), db, client, *serve_syncer,
        serveOptionsFor(serveUser::watch, clampInt(f.max_concurrent), f.serve_timeout, &w),
        io.clock);
    serve_task = std::jthread([&, sctx = serve_ctx] {
      serve_result = serveUntilStopped(sctx, *server, w, io.clock);
      (void)ended.TrySend(2);
    });
  }
  // Whatever the way out, the serving task is stopped and waited for before what it uses goes.
  struct serveStopper {
    base::CancelFunc stop;
    std::jthread& task;
    ~serveStopper() {
      stop();
      if (task.joinable()) task.join();
    }
  } stop_serve_task{stop_serving, serve_task};

  cloud::Session pass_session = cloud::Authenticated(client, *token);
  cloudsync::Syncer pass_syncer = linkSyncer(db, cfg, link, io.clock, &w);
  pass_syncer.Session = &pass_session;
  std::unique_ptr<cloudOps> ops = syncerOps(pass_syncer, client);
  report::WatchStatus status;
  status.State = "running";
  status.PID = processID();
  status.StartedAt = unixSeconds(io.clock);
  watchCloud cloud_pass{.ops = ops.get(),
                        .out = &w,
                        .status = &status,
                        .inbox = cfg.Inbox,
                        .pullEvery = f.pull_every,
                        .noPull = f.no_pull,
                        .clock = &io.clock,
                        .keepConn = serving,
                        .redact = [&log](std::string_view t) { return log.Redact(t); }};
  if (f.no_pull) w.Line("watch: pull disabled (--no-pull)");

  const auto refresh = [&] {
    refreshWatchStatus(status, backend->Coverage(), engine.RootHealth());
  };
  refresh();
  saveWatchStatus(ctx, db, status, io.clock, w);
  // Saved once more as "stopped" however the command ends, even after Ctrl+C.
  struct stoppedSaver {
    index::DB& db;
    report::WatchStatus& status;
    const base::Clock& clock;
    base::LogSink& w;
    ~stoppedSaver() {
      status.State = "stopped";
      saveWatchStatus(base::Context::Background(), db, status, clock, w);
    }
  } save_stopped{db, status, io.clock, w};

  const watch::Coverage cov = backend->Coverage();
  w.Line(fmt::format("watching {} root(s) via {} ({}); debounce {}, safety-net rescan {}",
                     roots->size(), cov.Backend, cov.Mode, base::FormatDuration(f.debounce),
                     rescanLabel(f.rescan_every)));

  auto [loop_ctx, stop_loop] = base::WithCancel(ctx);
  watch::Loop loop{.Engine = &engine,
                   .Source = backend.get(),
                   .Clock = &io.clock,
                   .OnBatch = [&](const base::Context& c,
                                  const watch::Delta& d) -> base::Result<watch::Duration> {
                     if (d.Dirty()) {
                       printDelta(w, d);
                       status.LastBatchAt = unixSeconds(io.clock);
                     }
                     auto next = cloud_pass.pass(c);
                     refresh();
                     saveWatchStatus(c, db, status, io.clock, w);
                     if (!next) return base::Fail(next.error());
                     return std::chrono::duration_cast<watch::Duration>(*next);
                   },
                   .AfterStep =
                       [&, lctx = loop_ctx](const watch::Delta& d) {
                         if (d.Dirty() || (d.Aborted.empty() && d.Recovered.empty())) return;
                         refresh();
                         saveWatchStatus(lctx, db, status, io.clock, w);
                       },
                   .PassAtStart = true,
                   .Log = &w,
                   .Idle = {}};
  base::Status loop_result;
  std::jthread loop_task([&, lctx = loop_ctx] {
    loop_result = loop.Run(lctx);
    (void)ended.TrySend(1);
  });

  // Whichever ends first: the loop's end is the outcome; the serving task's end stops the loop.
  const auto first = ended.Recv(base::Context::Background());
  const bool serve_first = first && *first && **first == 2;
  if (serve_first) stop_loop();
  loop_task.join();
  std::optional<base::Error> outcome;
  if (!loop_result) outcome = loop_result.error();
  if (serve_first && !serve_result && cloud::IsCredential(serve_result.error())) {
    outcome = serve_result.error();
  }
  if (server) {
    stop_serving();
    if (serve_task.joinable()) serve_task.join();
    server->Shutdown();
    server.reset();  // its queued answers go out before the connection closes
  }
  client.Close();

  if (outcome && cloud::IsCredential(*outcome)) {
    std::string msg = lostCredentialMessage(*outcome);
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    w.Line(msg);
    return 4;
  }
  if (!outcome || isCancellation(*outcome)) {
    w.Line("watch: stopped");
    return 0;
  }
  return fail(*outcome, 1);
}

int cmdWatch(std::span<const std::string> args, Io& io) {
  InterruptScope interrupt(base::Context::Background());
  return runWatch(interrupt.ctx(), args, io);
}

}  // namespace mirevo::cli
