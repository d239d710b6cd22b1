#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/duration.h"
#include "base/human_bytes.h"
#include "base/log_sink.h"
#include "base/quote.h"
#include "base/waitgroup.h"
#include "kind/kind.h"
#include "mounts/mounts.h"
#include "scan/lane_hash.h"
#include "scan/platform.h"
#include "scan/run_internal.h"
#include "scan/scan.h"

namespace mirevo::scan {
namespace {

using base::Error;

constexpr std::size_t kBatchSize = 300;  // new hashes per index transaction
// Rows whose last-seen time alone is refreshed, per index transaction. Each commit writes
// and syncs the log: a rescan of unchanged files in transactions of 300 spent more time
// waiting for the disk than working. Losing them to a crash costs nothing but a rescan.
constexpr std::size_t kTouchBatchSize = 8192;
constexpr std::size_t kQueuePerWorker = 4;
// Files to hash travel in bundles of about this many bytes: one per file cost the walker a
// wake-up for every file a hashing task took, and each bundle taken from a full queue still
// wakes it once. Small enough that the last bundles still share out evenly between the tasks
// (a few milliseconds of hashing each).
constexpr std::int64_t kBundleBytes = 4 << 20;
constexpr std::size_t kBundleFiles = 256;
// Files whose rows the walker looks up in one read of the index. One statement at a time
// would take and release the database's shared-memory lock for every file, which costs more
// than the walk itself on a rescan of many small unchanged files.
constexpr std::size_t kLookupChunk = 256;
// Chunks walked but not yet looked up. The lookups run on a task of their own: on a rescan of
// unchanged files they cost about as much as the walk's own system calls, and the two overlap.
constexpr std::size_t kLookupsQueued = 4;

// A regular file met by the walk: where it is and what the walk saw of it.
struct seenFile {
  Dir::Ref dir;      // open directory holding it; its files are opened relative to it
  std::string name;  // its name in dir
  std::string abs;
  std::string rel;
  Seen seen;
};

// A file the walker wants hashed.
struct job {
  seenFile f;
  std::int64_t existing_id = 0;  // the row's ID, or 0 when there is none
  bool existing_live = false;    // that row is live
};

enum class outcome {
  hashed,    // a new hash to record
  changing,  // changed under the scan: its row, if live, stays as it was
};

// What the writer records for one file.
struct fileResult {
  job j;
  outcome what = outcome::hashed;
  std::string hash;
  std::int64_t hashed_at_ns = 0;
  std::optional<Error> err;
};

// One entry of the job queue: files whose bytes add up to about kBundleBytes.
using jobBundle = std::vector<job>;

// One entry of the result queue: hashed files, or the unchanged files of one lookup chunk
// (handing them over one by one would cost a task switch per file).
struct resultBatch {
  std::vector<fileResult> files;
  // Rows of unchanged files, whose last-seen time alone is refreshed. Only their IDs travel:
  // the walker keeps and frees what it allocated for them.
  std::vector<std::int64_t> same;
};

std::int64_t unixNs(base::Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Whole seconds, rounded towards the past like a file system's seconds field.
std::int64_t floorSeconds(std::int64_t ns) {
  std::int64_t s = ns / 1'000'000'000;
  if (ns % 1'000'000'000 < 0) --s;
  return s;
}

// The folders held open by files on their way through a scan: every file keeps its folder open
// until it is hashed, and a library of many small folders would otherwise run the process out
// of descriptors. The walker waits for room before it opens another folder; every other task
// only ever gives folders back, without waiting on the walker, so the wait always ends.
class folderBudget : public std::enable_shared_from_this<folderBudget> {
 public:
  explicit folderBudget(std::size_t limit) : limit_(limit) {}

  // `dir`, counted until its last holder lets go of it.
  Dir::Ref hold(Dir::Ref dir) {
    {
      std::lock_guard lock(mu_);
      ++open_;
    }
    const Dir* raw = dir.get();
    return Dir::Ref(raw, [keep = std::move(dir), self = shared_from_this()](const Dir*) mutable {
      keep.reset();
      self->release();
    });
  }

  // Whether at most the budget is open besides the `own` folders the walker is inside of.
  bool roomFor(std::size_t own) {
    std::lock_guard lock(mu_);
    return open_ <= own + limit_;
  }

  // Waits until roomFor(own), or until `ctx` ends (false).
  bool waitForRoom(const base::Context& ctx, std::size_t own) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ <= own + limit_ || ctx.Done(); });
    return open_ <= own + limit_;
  }

 private:
  void release() {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_all();
  }

  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t open_ = 0;  // guarded by mu_
};

// Whether a row's hash still speaks for the file the walk saw.
bool unchanged(const index::FileStamp& row, const Seen& seen) {
  constexpr std::int64_t kSettledNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kSettled).count();
  return row.Size == seen.size && row.MtimeUnix == floorSeconds(seen.mtime_ns) &&
         row.HashedAtNs - seen.mtime_ns >= kSettledNs;
}

// A path as it appears in our lines: a name cannot forge or steer them.
std::string shown(const std::string& path) { return base::QuoteIfUnprintable(path); }

enum class walkEnd { complete, canceled, root_failed, out_of_resources };

// One scan: the walker runs on the caller's task; hashing tasks, the writer and the progress
// task run on their own.
class scanRun {
 public:
  scanRun(const base::Context& ctx, index::DB& db, const index::Root& root, int workers,
          const Seams& seams, const base::Clock& clock, base::LogSink& out, std::int64_t stamp_ns,
          base::Clock::Duration start, PartFiles parts)
      : ctx_(ctx),
        db_(db),
        root_(root),
        workers_(workers),
        seams_(seams),
        clock_(clock),
        out_(out),
        stamp_ns_(stamp_ns),
        start_(start),
        parts_(std::move(parts)),
        budget_(std::make_shared<folderBudget>(seams.folder_budget ? seams.folder_budget
                                                                   : openFolderBudget())),
        lookups_(kLookupsQueued),
        jobs_(kQueuePerWorker * static_cast<std::size_t>(workers)),
        results_(kQueuePerWorker * static_cast<std::size_t>(workers)) {}

  // Walks the whole root with the hashing and writing tasks running, and waits for them.
  // Fails, walking nothing, when the tasks cannot be started.
  base::Status Execute(bool quiet);

  // Valid after Execute().
  walkEnd end() const { return end_; }
  const std::optional<Error>& rootErr() const { return root_err_; }
  const std::optional<Error>& writerErr() const { return writer_err_; }
  // The first error that said this process or the system ran short of open files or memory:
  // what could not be opened then may well be there, so the sweep must not run.
  const std::optional<Error>& outOfResources() const {
    return walk_short_ ? walk_short_ : hash_short_;
  }
  std::int64_t filesSeen() const { return files_seen_; }
  std::int64_t bytesSeen() const { return bytes_seen_; }
  std::int64_t hashed() const { return hashed_; }
  std::int64_t skipped() const { return skipped_; }

 private:
  // Walks the open directory `dir`; `rel` is its path below the root ("" for the root).
  // False stops the whole walk (end_ says why).
  bool walkDir(const Dir::Ref& dir, const std::string& rel, bool is_root);
  // Waits until another folder may be opened. False when the scan was cancelled meanwhile.
  bool roomForFolder();
  // Opens subdirectory `name` of `parent` for the walk; nullptr when it is not entered.
  Dir::Ref enter(const Dir& parent, const std::string& name, const std::string& abs);
  bool visitFile(seenFile f);
  // Hands chunk_ to the lookup task. False when the walk was cancelled meanwhile.
  bool sendChunk();
  // Runs processChunk on every chunk the walker sends, until the walker closes the queue.
  void lookupTask();
  // Looks up the rows of the files in `chunk` and sends each file on: unchanged ones to the
  // writer, the others to the hashing tasks. False when the scan was cancelled meanwhile.
  bool processChunk(std::vector<seenFile>& chunk);
  void warn(const std::string& path, const Error& err) {
    out_.Line(fmt::format("warn: {}: {}", shown(path), err.Text()));
  }
  // Warns about an entry the walk passes over. False, with the walk's end recorded, when the
  // error was the process running short: the walk cannot go on knowing what it missed.
  bool passOver(const std::string& path, const Error& err);
  void hashTask(std::span<std::byte> buf);
  // The file of `j` for HashInLanes, its outcome going into `out`.
  LaneFile laneFile(job&& j, resultBatch& out);
  void writerTask();
  void flush(std::vector<fileResult>& batch, std::vector<std::int64_t>& touched);
  void progressTask(const base::Signal& stop);

  // Constant after construction.
  const base::Context ctx_;
  index::DB& db_;
  const index::Root& root_;
  const int workers_;
  const Seams& seams_;
  const base::Clock& clock_;
  base::LogSink& out_;           // warnings and progress lines; safe for concurrent use
  const std::int64_t stamp_ns_;  // every row this scan sees carries exactly this last-seen time
  const base::Clock::Duration start_;  // clock_.Monotonic() when the scan began
  const PartFiles parts_;              // never recorded
  const std::shared_ptr<folderBudget> budget_;
  const base::Chan<std::vector<seenFile>> lookups_;
  const base::Chan<jobBundle> jobs_;
  const base::Chan<resultBatch> results_;

  // Touched by the walker only.
  walkEnd end_ = walkEnd::complete;
  std::optional<Error> root_err_;
  std::int64_t files_seen_ = 0;
  std::int64_t bytes_seen_ = 0;
  std::int64_t placeholders_ = 0;
  std::vector<seenFile> chunk_;
  std::optional<Error> walk_short_;
  std::size_t inside_ = 0;  // folders below the root that the walk is inside of

  // Touched by the lookup task only; read after it has ended.
  std::int64_t hashed_ = 0;
  std::int64_t skipped_ = 0;
  bool lookup_canceled_ = false;

  // Shared with the progress task.
  std::atomic<std::int64_t> progress_files_{0};
  std::atomic<std::int64_t> progress_bytes_{0};

  // Touched by the writer only; read after it has ended.
  std::optional<Error> writer_err_;
  std::optional<Error> hash_short_;
};

base::Status scanRun::Execute(bool quiet) {
  base::WaitGroup writer, lookup, progress;
  HashPool hashers;
  base::Signal stop_progress;
  if (auto st = writer.Go([this] { writerTask(); }); !st) return st;
  if (auto st = hashers.Start(workers_, [this](std::span<std::byte> buf) { hashTask(buf); }); !st) {
    results_.Close();
    writer.Wait();
    return st;
  }
  if (auto st = lookup.Go([this] { lookupTask(); }); !st) {
    jobs_.Close();
    hashers.Wait();
    results_.Close();
    writer.Wait();
    return st;
  }
  // Progress lines are a courtesy: a scan goes on without them.
  if (!quiet) (void)progress.Go([this, stop_progress] { progressTask(stop_progress); });

  chunk_.reserve(kLookupChunk);
  if (auto root = Dir::OpenRoot(root_.Path); !root) {
    root_err_ = root.error();
    end_ = walkEnd::root_failed;
  } else if (walkDir(*root, "", true)) {
    sendChunk();
  }
  if (placeholders_ > 0) {
    out_.Line(
        fmt::format("scan {}: {} cloud placeholder files not read (their content is not "
                    "on this computer)",
                    shown(root_.Path), placeholders_));
  }

  lookups_.Close();
  lookup.Wait();
  // Cancelled after the walk ended, before every file it met was sent on.
  if (lookup_canceled_ && end_ == walkEnd::complete) end_ = walkEnd::canceled;
  jobs_.Close();
  hashers.Wait();
  results_.Close();
  writer.Wait();
  stop_progress.Fire();
  progress.Wait();
  return {};
}

bool scanRun::roomForFolder() {
  if (budget_->roomFor(inside_)) return true;
  // The files the walker still holds count too, and only the walker can send them on.
  if (!sendChunk()) return false;
  if (budget_->waitForRoom(ctx_, inside_)) return true;
  end_ = walkEnd::canceled;
  return false;
}

bool scanRun::passOver(const std::string& path, const Error& err) {
  warn(path, err);
  if (!base::IsOutOfResources(err)) return true;
  walk_short_ = err;
  end_ = walkEnd::out_of_resources;
  return false;
}

Dir::Ref scanRun::enter(const Dir& parent, const std::string& name, const std::string& abs) {
  std::optional<Error> injected;
  if (seams_.before_enter) injected = seams_.before_enter(abs);
  auto sub = injected ? base::Result<Dir::Ref>(base::Fail(std::move(*injected)))
                      : parent.OpenSub(name, abs);
  if (!sub) {
    // No longer a directory (a link, say): passed over like any entry that is not one.
    if (!sub.error().Is(ErrChanged())) passOver(abs, sub.error());
    return nullptr;
  }
  if (const std::string_view fs = (*sub)->kernelFS(); !fs.empty()) {
    // Its entries describe the running system, not files: reading them can block or never end.
    out_.Line(fmt::format("scan {}: not entering {}: kernel file system ({})", shown(root_.Path),
                          shown(abs), fs));
    return nullptr;
  }
  // Listed but not enterable: every entry would fail on its own.
  if (auto st = (*sub)->ProbeEnter(); !st) {
    passOver(abs, st.error());
    return nullptr;
  }
  return budget_->hold(std::move(*sub));
}

bool scanRun::walkDir(const Dir::Ref& dir, const std::string& rel, bool is_root) {
  if (ctx_.Done()) {
    end_ = walkEnd::canceled;
    return false;
  }
  auto listed = dir->List();
  if (!listed) {
    if (is_root) {
      root_err_ = listed.error();
      end_ = walkEnd::root_failed;
      return false;
    }
    return passOver(dir->path(), listed.error());
  }
  std::vector<DirEntry>& entries = *listed;
  std::ranges::sort(entries, {}, &DirEntry::name);
  const std::string& abs = dir->path();
  const bool sep_needed = abs.empty() || abs.back() != kSeparator;
  for (DirEntry& e : entries) {
    if (ctx_.Done()) {
      end_ = walkEnd::canceled;
      return false;
    }
    std::string child = abs;
    if (sep_needed) child += kSeparator;
    child += e.name;
    std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == DirEntry::Type::directory) {
      if (SkipDir(e.name)) continue;
      if (!roomForFolder()) return false;
      const Dir::Ref sub = enter(*dir, e.name, child);
      if (end_ != walkEnd::complete) return false;
      if (!sub) continue;
      ++inside_;
      const bool walked = walkDir(sub, child_rel, false);
      --inside_;
      if (!walked) return false;
      continue;
    }
    if (SkipFile(e.name) || parts_.Contains(child_rel)) continue;
    if (e.info_err) {
      if (!passOver(child, *e.info_err)) return false;
      continue;
    }
    if (e.type == DirEntry::Type::placeholder) {
      ++placeholders_;
      continue;
    }
    if (e.type != DirEntry::Type::regular) continue;  // links, devices, pipes, sockets
    if (!visitFile(
            seenFile{dir, std::move(e.name), std::move(child), std::move(child_rel), e.seen})) {
      return false;
    }
  }
  return true;
}

bool scanRun::visitFile(seenFile f) {
  ++files_seen_;
  bytes_seen_ += f.seen.size;
  progress_files_.fetch_add(1, std::memory_order_relaxed);
  chunk_.push_back(std::move(f));
  return chunk_.size() < kLookupChunk || sendChunk();
}

bool scanRun::sendChunk() {
  if (chunk_.empty()) return true;
  // The queue stays open while the walk runs: a failed send means cancellation.
  if (!lookups_.Send(ctx_, std::move(chunk_))) {
    end_ = walkEnd::canceled;
    return false;
  }
  chunk_ = {};
  chunk_.reserve(kLookupChunk);
  return true;
}

void scanRun::lookupTask() {
  const auto bg = base::Context::Background();
  for (;;) {
    auto next = lookups_.Recv(bg);
    if (!next || !next->has_value()) return;
    // After cancellation the queue is only drained, so that the walker never waits on it.
    if (!lookup_canceled_ && !processChunk(**next)) lookup_canceled_ = true;
  }
}

bool scanRun::processChunk(std::vector<seenFile>& chunk) {
  // A lookup error counts as no row: the file is then hashed, which is always safe.
  std::vector<std::optional<index::FileStamp>> rows(chunk.size());
  (void)db_.tx(ctx_, [&](index::Tx& tx) -> base::Status {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (auto row = tx.GetStampTx(ctx_, root_.ID, chunk[i].rel); row && row->has_value()) {
        rows[i] = std::move(*row);
      }
    }
    return {};
  });

  resultBatch seen_again;
  seen_again.same.reserve(chunk.size());
  std::vector<job> changed;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const std::optional<index::FileStamp>& row = rows[i];
    const Seen seen = chunk[i].seen;
    if (row && unchanged(*row, seen)) {
      ++skipped_;
      seen_again.same.push_back(row->ID);
    } else {
      ++hashed_;
      progress_bytes_.fetch_add(seen.size, std::memory_order_relaxed);
      changed.push_back(job{std::move(chunk[i]), row ? row->ID : 0, row && row->Live});
    }
  }
  // The queues stay open while the lookups run: a failed send means cancellation.
  if (!seen_again.same.empty() && !results_.Send(ctx_, std::move(seen_again))) {
    return false;
  }
  jobBundle bundle;
  std::int64_t bundle_bytes = 0;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    bundle_bytes += changed[i].f.seen.size;
    bundle.push_back(std::move(changed[i]));
    if (i + 1 < changed.size() && bundle_bytes < kBundleBytes && bundle.size() < kBundleFiles) {
      continue;
    }
    if (!jobs_.Send(ctx_, std::move(bundle))) return false;
    bundle = {};
    bundle_bytes = 0;
  }
  return true;
}

void scanRun::hashTask(std::span<std::byte> buf) {
  const auto bg = base::Context::Background();
  for (;;) {
    auto first = jobs_.Recv(bg);
    if (!first || !first->has_value()) return;
    jobBundle bundle = std::move(**first);
    std::size_t pos = 0;
    resultBatch out;
    // Bundles already waiting are hashed before the results are handed over, so that small
    // files do not cost the writer a wake-up each; the wait for more is never blocking. A
    // full batch goes to the writer at once, even while a long file is still being read.
    // After cancellation the queue is only drained: nothing more will be recorded.
    const auto next = [&]() -> std::optional<LaneFile> {
      if (ctx_.Done()) return std::nullopt;
      if (out.files.size() >= kQueuePerWorker * 4) {
        // The writer drains the queue until it is closed, so this cannot block for ever.
        (void)results_.Send(bg, std::move(out));
        out = resultBatch{};
      }
      while (pos == bundle.size()) {
        auto more = jobs_.TryRecv();
        if (!more) return std::nullopt;
        bundle = std::move(*more);
        pos = 0;
      }
      return laneFile(std::move(bundle[pos++]), out);
    };
    HashInLanes(ctx_, buf, next);
    if (out.files.empty()) continue;
    // The writer drains the queue until it is closed, so this cannot block for ever.
    (void)results_.Send(bg, std::move(out));
  }
}

LaneFile scanRun::laneFile(job&& j, resultBatch& out) {
  struct inFlight {
    job j;
    std::int64_t at = 0;  // when the hash was taken: no later than its first byte was read
  };
  auto f = std::make_shared<inFlight>(std::move(j));
  LaneFile p;
  p.seen = f->j.f.seen;
  p.open = [this, f]() -> base::Result<InputFile> {
    f->at = unixNs(clock_.Now());
    if (seams_.before_hash) {
      if (auto err = seams_.before_hash(f->j.f.abs)) return base::Fail(std::move(*err));
    }
    return f->j.f.dir->OpenFile(f->j.f.name, f->j.f.abs);
  };
  if (seams_.after_read) {
    p.after_read = [this, f](std::int64_t n) { seams_.after_read(f->j.f.abs, n); };
  }
  p.finished = [this, f, &out](base::Result<std::string> sum) {
    if (seams_.after_hash) seams_.after_hash(f->j.f.abs);
    // A hash cut short by cancellation says nothing about the file: nothing is reported.
    if (!sum && ctx_.Done()) return;
    // Its folder is let go of now: the writer needs only the names.
    f->j.f.dir.reset();
    fileResult r{std::move(f->j), outcome::hashed, {}, f->at, std::nullopt};
    if (sum) {
      r.hash = std::move(*sum);
    } else {
      if (sum.error().Is(ErrChanged())) r.what = outcome::changing;
      r.err = sum.error();
    }
    out.files.push_back(std::move(r));
  };
  return p;
}

void scanRun::writerTask() {
  const auto bg = base::Context::Background();
  std::vector<fileResult> batch;      // new hashes
  std::vector<std::int64_t> touched;  // rows whose last-seen time alone is refreshed
  const auto flushIfFull = [&] {
    if (batch.size() == kBatchSize || batch.size() + touched.size() >= kTouchBatchSize) {
      flush(batch, touched);
    }
  };
  for (;;) {
    auto next = results_.Recv(bg);
    if (!next || !next->has_value()) break;
    for (const std::int64_t id : (*next)->same) {
      touched.push_back(id);
      flushIfFull();
    }
    for (fileResult& r : (*next)->files) {
      if (r.what == outcome::changing) {
        // Nothing of it can be recorded now; its row keeps its content and, by being stamped,
        // its life until a later pass finds the file settled.
        out_.Line(
            fmt::format("warn: {}: {} (left for the next scan)", shown(r.j.f.abs), r.err->Text()));
        if (!r.j.existing_live) continue;
        touched.push_back(r.j.existing_id);
      } else if (r.err) {
        // Not recorded as seen: an existing row for it is marked missing by the sweep, unless
        // the scan ran short of open files or memory, which keeps the sweep from running.
        warn(r.j.f.abs, *r.err);
        if (!hash_short_ && base::IsOutOfResources(*r.err)) hash_short_ = r.err;
        continue;
      } else {
        batch.push_back(std::move(r));
      }
      flushIfFull();
    }
  }
  if (!batch.empty() || !touched.empty()) flush(batch, touched);
}

void scanRun::flush(std::vector<fileResult>& batch, std::vector<std::int64_t>& touched) {
  const std::size_t n = batch.size() + touched.size();
  if (writer_err_) {
    batch.clear();
    touched.clear();
    return;
  }
  auto st = db_.tx(ctx_, [&](index::Tx& tx) -> base::Status {
    if (auto s = tx.TouchSeenTx(ctx_, touched, stamp_ns_); !s) return s;
    for (const fileResult& r : batch) {
      index::File f;
      f.ID = r.j.existing_id;
      f.RootID = root_.ID;
      f.RelPath = r.j.f.rel;
      f.Size = r.j.f.seen.size;
      f.MtimeUnix = floorSeconds(r.j.f.seen.mtime_ns);
      f.SHA256 = r.hash;
      f.HashedAtNs = r.hashed_at_ns;
      f.Kind = std::string(kind::Classify(r.j.f.rel));
      f.FirstSeenNs = stamp_ns_;
      f.LastSeenNs = stamp_ns_;
      if (auto s = tx.ApplySeenTx(ctx_, f); !s) return s;
    }
    return {};
  });
  batch.clear();
  touched.clear();
  if (!st) {
    writer_err_ = st.error();
    return;
  }
  if (seams_.after_flush) seams_.after_flush(n);
}

void scanRun::progressTask(const base::Signal& stop) {
  for (auto next = start_ + std::chrono::seconds(1);; next += std::chrono::seconds(1)) {
    if (stop.WaitFor(clock_, next - clock_.Monotonic())) return;
    out_.Line(progressLine(root_.Path, progress_files_.load(std::memory_order_relaxed),
                           progress_bytes_.load(std::memory_order_relaxed),
                           clock_.Monotonic() - start_));
  }
}

Error unreadable(const std::string& root, const Error& cause) {
  return Error::WithCause(
      fmt::format("root {} became unreadable during scan ({}) — aborted, nothing marked missing",
                  shown(root), cause.Text()),
      cause);
}

// The directories below the root whose rows the sweep leaves alone: volumes that are not
// mounted now, and those mounted since the walk began (it may have found them empty). Each
// one not mounted is named in a warning.
base::Result<std::vector<std::string>> unmountedVolumes(const base::Context& ctx, index::DB& db,
                                                        mounts::Tracker& volumes,
                                                        base::LogSink& out) {
  auto ch = volumes.Refresh(ctx, db);
  if (!ch) return base::Fail(ch.error());
  std::vector<std::string> keep(volumes.Unavailable().begin(), volumes.Unavailable().end());
  for (const auto& rel : keep) {
    out.Line(fmt::format("warn: {}: volume not mounted; nothing below it marked missing",
                         volumes.Abs(rel)));
  }
  keep.insert(keep.end(), ch->back.begin(), ch->back.end());
  return keep;
}

}  // namespace

std::string progressLine(const std::string& root, std::int64_t files, std::int64_t bytes,
                         std::chrono::nanoseconds elapsed) {
  return fmt::format("scan {}: {} files, {} hashed, {} elapsed", shown(root), files,
                     base::HumanBytes(bytes),
                     base::FormatDuration(std::chrono::round<std::chrono::seconds>(elapsed)));
}

Result Run(const base::Context& ctx, index::DB& db, const index::Root& root, const Options& opt) {
  return runWith(ctx, db, root, opt, Seams{});
}

Result runWith(const base::Context& ctx, index::DB& db, const index::Root& root, const Options& opt,
               const Seams& seams) {
  Result res;
  res.Root = root.Path;
  res.RootID = root.ID;
  if (opt.Clock == nullptr) {
    res.Status = "aborted";
    res.Err = base::Error("scan: no clock given");
    return res;
  }
  const base::Clock& clock = *opt.Clock;
  const std::int64_t stamp_ns = unixNs(clock.Now());
  const auto start = clock.Monotonic();
  const int workers = opt.Workers < 1 ? DefaultWorkers() : opt.Workers;
  std::optional<base::StreamSink> stderr_sink;
  base::LogSink& out = opt.Log ? *opt.Log : stderr_sink.emplace(std::cerr);

  auto scan_id = db.StartScan(ctx, root.ID, floorSeconds(stamp_ns));
  if (!scan_id) {
    res.Status = "aborted";
    res.Err = scan_id.error();
    return res;
  }

  // Every way out from here records the scan's end. Even a cancelled scan must leave its
  // row "aborted", not "running", so the recording does not listen to the cancellation.
  const auto finish = [&](std::string_view status, std::int64_t marked) {
    const auto keep = base::WithoutCancel(ctx);
    res.Status = std::string(status);
    res.MarkedMissing = marked;
    res.Elapsed = clock.Monotonic() - start;
    auto st = db.FinishScan(keep, *scan_id, floorSeconds(unixNs(clock.Now())), res.FilesSeen,
                            res.BytesSeen, res.Hashed, res.Skipped, res.MarkedMissing, res.Status);
    if (!st && !res.Err) res.Err = st.error();
    if (auto kinds = db.StatsByKind(keep, root.ID)) res.ByKind = std::move(*kinds);
    return res;
  };

  if (auto st = CheckRoot(root.Path); !st) {
    res.Err = Error::WithCause(
        fmt::format("root {} is not readable ({}) — scan aborted, nothing marked missing",
                    shown(root.Path), st.error().Text()),
        st.error());
    return finish("aborted", 0);
  }

  // A volume mounted below the root that goes away before or during the walk keeps its rows.
  mounts::Tracker volumes(root.Path, root.ID);
  (void)volumes.Refresh(ctx, db);

  // A download in progress, or one a crash left, is not content of the root.
  auto parts = LoadPartFiles(ctx, db, root.Path, opt.Inbox);
  if (!parts) {
    res.Err = parts.error();
    return finish("aborted", 0);
  }
  scanRun run(ctx, db, root, workers, seams, clock, out, stamp_ns, start, std::move(*parts));
  if (auto st = run.Execute(opt.Quiet); !st) {
    res.Err = base::Wrapf(st.error(), "scan of {}", root.Path);
    return finish("aborted", 0);
  }
  res.FilesSeen = run.filesSeen();
  res.BytesSeen = run.bytesSeen();
  res.Hashed = run.hashed();
  res.Skipped = run.skipped();

  if (ctx.Done()) {
    const Error cause = ctx.Cause().value_or(base::ErrCanceled());
    res.Err = Error::WithCause(
        fmt::format("scan of {} interrupted ({}) — aborted, nothing marked missing",
                    shown(root.Path), cause.Text()),
        cause);
    return finish("aborted", 0);
  }
  if (run.end() == walkEnd::root_failed) {
    res.Err = unreadable(root.Path, *run.rootErr());
    return finish("aborted", 0);
  }
  if (const auto& short_of = run.outOfResources()) {
    res.Err = Error::WithCause(
        fmt::format("scan of {} ran out of system resources ({}) — aborted, nothing marked missing",
                    shown(root.Path), short_of->Text()),
        *short_of);
    return finish("aborted", 0);
  }
  if (run.writerErr()) {
    res.Err = base::Wrapf(*run.writerErr(), "writing index");
    return finish("aborted", 0);
  }
  if (auto st = CheckRoot(root.Path); !st) {
    res.Err = unreadable(root.Path, st.error());
    return finish("aborted", 0);
  }
  auto keep = unmountedVolumes(ctx, db, volumes, out);
  if (!keep) {
    res.Err = base::Wrapf(keep.error(), "volumes below the root");
    return finish("aborted", 0);
  }
  // Rows this scan did not stamp are gone, whichever way the clock moved since they were.
  auto marked = db.MarkMissing(ctx, root.ID, stamp_ns, *keep);
  if (!marked) {
    res.Err = base::Wrapf(marked.error(), "marking missing");
    return finish("aborted", 0);
  }
  return finish("completed", *marked);
}

}  // namespace mirevo::scan
