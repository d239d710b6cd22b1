#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/duration.h"
#include "base/waitgroup.h"
#include "kind/kind.h"
#include "mounts/mounts.h"
#include "report/human_bytes.h"
#include "scan/platform.h"
#include "scan/run_internal.h"
#include "scan/scan.h"

namespace mirevo::scan {
namespace {

using base::Error;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 1 << 20;  // per hashing task, reused for all its files
constexpr std::size_t kBatchSize = 300;       // results per index transaction
constexpr std::size_t kQueuePerWorker = 4;
// Files whose rows the walker looks up in one read of the index. One statement at a time
// would take and release the database's shared-memory lock for every file, which costs more
// than the walk itself on a rescan of many small unchanged files.
constexpr std::size_t kLookupChunk = 256;

// A file the walker wants hashed.
struct job {
  std::string abs;
  std::string rel;
  std::int64_t size = 0;
  std::int64_t mtime_unix = 0;
  std::int64_t existing_id = 0;  // the row's ID, or 0 when there is none
};

// What the writer records for one file.
struct fileResult {
  job j;
  std::string hash;
  bool skipped = false;  // unchanged: only its row's last-seen time is refreshed
  std::optional<Error> err;
};

// One entry of the result queue: a hashed file, or the unchanged files of one lookup chunk
// (handing them over one by one would cost a task switch per file).
using resultBatch = std::vector<fileResult>;

// A regular file met by the walk, waiting for its row to be looked up.
struct seenFile {
  std::string abs;
  std::string rel;
  std::int64_t size = 0;
  std::int64_t mtime_unix = 0;
};

// Lines from the scan's tasks, each written whole.
class lineWriter {
 public:
  explicit lineWriter(std::ostream& out) : out_(out) {}
  void Write(const std::string& line) {
    std::lock_guard lock(mu_);
    out_ << line;
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;  // guarded by mu_
};

enum class walkEnd { complete, canceled, root_failed };

// One scan: the walker runs on the caller's task; hashing tasks, the writer and the progress
// task run on their own.
class scanRun {
 public:
  scanRun(const base::Context& ctx, index::DB& db, const index::Root& root, int workers,
          const Seams& seams, std::int64_t start_ns, SteadyClock::time_point start)
      : ctx_(ctx),
        db_(db),
        root_(root),
        workers_(workers),
        seams_(seams),
        out_(seams.err ? *seams.err : std::cerr),
        start_ns_(start_ns),
        start_(start),
        jobs_(kQueuePerWorker * static_cast<std::size_t>(workers)),
        results_(kQueuePerWorker * static_cast<std::size_t>(workers)) {}

  // Walks the whole root with the hashing and writing tasks running, and waits for them.
  void Execute(bool quiet);

  // Valid after Execute().
  walkEnd end() const { return end_; }
  const std::optional<Error>& rootErr() const { return root_err_; }
  const std::optional<Error>& writerErr() const { return writer_err_; }
  std::int64_t filesSeen() const { return files_seen_; }
  std::int64_t bytesSeen() const { return bytes_seen_; }
  std::int64_t hashed() const { return hashed_; }
  std::int64_t skipped() const { return skipped_; }

 private:
  // Walks directory `abs`; `rel` is its path below the root ("" for the root). False stops
  // the whole walk (end_ says why).
  bool walkDir(const std::string& abs, const std::string& rel, bool is_root);
  bool visitFile(std::string abs, std::string rel, const DirEntry& e);
  // Looks up the rows of the files in chunk_ and sends each file on: unchanged ones to the
  // writer, the others to the hashing tasks. False when the walk was cancelled meanwhile.
  bool processChunk();
  void warn(const std::string& path, const Error& err) {
    out_.Write(fmt::format("warn: {}: {}\n", path, err.Text()));
  }
  void hashTask();
  void writerTask();
  void flush(std::vector<fileResult>& batch);
  void progressTask(const base::Signal& stop);

  // Constant after construction.
  const base::Context ctx_;
  index::DB& db_;
  const index::Root& root_;
  const int workers_;
  const Seams& seams_;
  lineWriter out_;
  const std::int64_t start_ns_;
  const SteadyClock::time_point start_;
  const base::Chan<job> jobs_;
  const base::Chan<resultBatch> results_;

  // Touched by the walker only.
  walkEnd end_ = walkEnd::complete;
  std::optional<Error> root_err_;
  std::int64_t files_seen_ = 0;
  std::int64_t bytes_seen_ = 0;
  std::int64_t hashed_ = 0;
  std::int64_t skipped_ = 0;
  std::vector<seenFile> chunk_;

  // Shared with the progress task.
  std::atomic<std::int64_t> progress_files_{0};
  std::atomic<std::int64_t> progress_bytes_{0};

  // Touched by the writer only; read after it has ended.
  std::optional<Error> writer_err_;
};

void scanRun::Execute(bool quiet) {
  base::WaitGroup hashers, writer, progress;
  base::Signal stop_progress;
  writer.Go([this] { writerTask(); });
  for (int i = 0; i < workers_; ++i) hashers.Go([this] { hashTask(); });
  if (!quiet) progress.Go([this, stop_progress] { progressTask(stop_progress); });

  chunk_.reserve(kLookupChunk);
  if (walkDir(root_.Path, "", true)) processChunk();

  jobs_.Close();
  hashers.Wait();
  results_.Close();
  writer.Wait();
  stop_progress.Fire();
  progress.Wait();
}

bool scanRun::walkDir(const std::string& abs, const std::string& rel, bool is_root) {
  if (ctx_.Done()) {
    end_ = walkEnd::canceled;
    return false;
  }
  auto listed = listDir(abs);
  if (!listed) {
    if (is_root) {
      root_err_ = listed.error();
      end_ = walkEnd::root_failed;
      return false;
    }
    warn(abs, listed.error());
    return true;
  }
  std::vector<DirEntry>& entries = *listed;
  std::ranges::sort(entries, {}, &DirEntry::name);
  const bool sep_needed = abs.empty() || abs.back() != kSeparator;
  for (const DirEntry& e : entries) {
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
      if (!walkDir(child, child_rel, false)) return false;
      continue;
    }
    if (SkipFile(e.name)) continue;
    if (e.info_err) {
      warn(child, *e.info_err);
      continue;
    }
    if (e.type != DirEntry::Type::regular) continue;  // links, devices, pipes, sockets
    if (!visitFile(std::move(child), std::move(child_rel), e)) return false;
  }
  return true;
}

bool scanRun::visitFile(std::string abs, std::string rel, const DirEntry& e) {
  ++files_seen_;
  bytes_seen_ += e.size;
  progress_files_.fetch_add(1, std::memory_order_relaxed);
  chunk_.push_back(seenFile{std::move(abs), std::move(rel), e.size, e.mtime_unix});
  return chunk_.size() < kLookupChunk || processChunk();
}

bool scanRun::processChunk() {
  if (chunk_.empty()) return true;
  // A lookup error counts as no row: the file is then hashed, which is always safe.
  std::vector<std::optional<index::File>> rows(chunk_.size());
  (void)db_.tx(ctx_, [&](index::Tx& tx) -> base::Status {
    for (std::size_t i = 0; i < chunk_.size(); ++i) {
      if (auto row = tx.GetFile(ctx_, root_.ID, chunk_[i].rel); row && row->has_value()) {
        rows[i] = std::move(*row);
      }
    }
    return {};
  });

  resultBatch unchanged;
  std::vector<job> changed;
  for (std::size_t i = 0; i < chunk_.size(); ++i) {
    seenFile& f = chunk_[i];
    const std::optional<index::File>& row = rows[i];
    job j{std::move(f.abs), std::move(f.rel), f.size, f.mtime_unix, row ? row->ID : 0};
    if (row && row->Size == f.size && row->MtimeUnix == f.mtime_unix) {
      ++skipped_;
      unchanged.push_back(fileResult{std::move(j), {}, true, std::nullopt});
    } else {
      ++hashed_;
      progress_bytes_.fetch_add(f.size, std::memory_order_relaxed);
      changed.push_back(std::move(j));
    }
  }
  chunk_.clear();
  // The queues stay open while the walk runs: a failed send means cancellation.
  if (!unchanged.empty() && !results_.Send(ctx_, std::move(unchanged))) {
    end_ = walkEnd::canceled;
    return false;
  }
  for (job& j : changed) {
    if (!jobs_.Send(ctx_, std::move(j))) {
      end_ = walkEnd::canceled;
      return false;
    }
  }
  return true;
}

void scanRun::hashTask() {
  const auto buf = std::make_unique_for_overwrite<std::byte[]>(kBufferSize);
  const std::span<std::byte> span(buf.get(), kBufferSize);
  const auto bg = base::Context::Background();
  const auto hashOne = [&](job&& j, resultBatch& out) {
    auto sum = seams_.hash ? seams_.hash(j.abs, span) : HashFile(j.abs, span);
    fileResult r{std::move(j), {}, false, std::nullopt};
    if (sum) {
      r.hash = std::move(*sum);
    } else {
      r.err = sum.error();
    }
    out.push_back(std::move(r));
  };
  for (;;) {
    auto next = jobs_.Recv(bg);
    if (!next || !next->has_value()) return;
    // After cancellation the queue is only drained: nothing more will be recorded.
    if (ctx_.Done()) continue;
    resultBatch out;
    hashOne(std::move(**next), out);
    // Jobs already waiting are hashed before the results are handed over, so that small
    // files do not cost the writer a wake-up each; the wait for more is never blocking.
    while (out.size() < kQueuePerWorker * 4) {
      auto more = jobs_.TryRecv();
      if (!more) break;
      hashOne(std::move(*more), out);
    }
    // The writer drains the queue until it is closed, so this cannot block for ever.
    (void)results_.Send(bg, std::move(out));
  }
}

void scanRun::writerTask() {
  const auto bg = base::Context::Background();
  std::vector<fileResult> batch;
  batch.reserve(kBatchSize);
  for (;;) {
    auto next = results_.Recv(bg);
    if (!next || !next->has_value()) break;
    for (fileResult& r : **next) {
      if (r.err) {
        // Not recorded as seen: an existing row for it is marked missing by the sweep.
        warn(r.j.abs, *r.err);
        continue;
      }
      batch.push_back(std::move(r));
      if (batch.size() == kBatchSize) flush(batch);
    }
  }
  if (!batch.empty()) flush(batch);
}

void scanRun::flush(std::vector<fileResult>& batch) {
  if (writer_err_) {
    batch.clear();
    return;
  }
  auto st = db_.tx(ctx_, [&](index::Tx& tx) -> base::Status {
    for (const fileResult& r : batch) {
      if (r.skipped) {
        if (auto s = tx.TouchSeenTx(ctx_, r.j.existing_id, start_ns_); !s) return s;
        continue;
      }
      index::File f;
      f.ID = r.j.existing_id;
      f.RootID = root_.ID;
      f.RelPath = r.j.rel;
      f.Size = r.j.size;
      f.MtimeUnix = r.j.mtime_unix;
      f.SHA256 = r.hash;
      f.Kind = std::string(kind::Classify(r.j.rel));
      f.FirstSeenNs = start_ns_;
      f.LastSeenNs = start_ns_;
      if (auto s = tx.ApplySeenTx(ctx_, f); !s) return s;
    }
    return {};
  });
  const std::size_t n = batch.size();
  batch.clear();
  if (!st) {
    writer_err_ = st.error();
    return;
  }
  if (seams_.after_flush) seams_.after_flush(n);
}

void scanRun::progressTask(const base::Signal& stop) {
  for (auto next = start_ + std::chrono::seconds(1);; next += std::chrono::seconds(1)) {
    if (stop.WaitFor(next - SteadyClock::now())) return;
    out_.Write(progressLine(root_.Path, progress_files_.load(std::memory_order_relaxed),
                            progress_bytes_.load(std::memory_order_relaxed),
                            SteadyClock::now() - start_));
  }
}

Error unreadable(const std::string& root, const Error& cause) {
  return Error::WithCause(
      fmt::format("root {} became unreadable during scan ({}) — aborted, nothing marked missing",
                  root, cause.Text()),
      cause);
}

// The directories below the root whose rows the sweep leaves alone: volumes that are not
// mounted now, and those mounted since the walk began (it may have found them empty). Each
// one not mounted is named in a warning.
base::Result<std::vector<std::string>> unmountedVolumes(const base::Context& ctx,
                                                        index::DB& db, mounts::Tracker& volumes,
                                                        std::ostream& err) {
  auto ch = volumes.Refresh(ctx, db);
  if (!ch) return base::Fail(ch.error());
  std::vector<std::string> keep(volumes.Unavailable().begin(), volumes.Unavailable().end());
  for (const auto& rel : keep) {
    err << fmt::format("warn: {}: volume not mounted; nothing below it marked missing\n",
                       volumes.Abs(rel));
  }
  keep.insert(keep.end(), ch->back.begin(), ch->back.end());
  return keep;
}

}  // namespace

std::string progressLine(const std::string& root, std::int64_t files, std::int64_t bytes,
                         std::chrono::nanoseconds elapsed) {
  return fmt::format("scan {}: {} files, {} hashed, {} elapsed\n", root, files,
                     report::HumanBytes(bytes),
                     base::FormatDuration(std::chrono::round<std::chrono::seconds>(elapsed)));
}

Result Run(const base::Context& ctx, index::DB& db, const index::Root& root, const Options& opt) {
  return runWith(ctx, db, root, opt, Seams{});
}

Result runWith(const base::Context& ctx, index::DB& db, const index::Root& root,
               const Options& opt, const Seams& seams) {
  const auto start_wall = std::chrono::system_clock::now();
  const auto start = SteadyClock::now();
  const std::int64_t start_s =
      std::chrono::floor<std::chrono::seconds>(start_wall.time_since_epoch()).count();
  const std::int64_t start_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start_wall.time_since_epoch()).count();
  const int workers = opt.Workers < 1 ? DefaultWorkers() : opt.Workers;

  Result res;
  res.Root = root.Path;
  res.RootID = root.ID;

  auto scan_id = db.StartScan(ctx, root.ID, start_s);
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
    res.Elapsed = SteadyClock::now() - start;
    const std::int64_t now_s = std::chrono::floor<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    auto st = db.FinishScan(keep, *scan_id, now_s, res.FilesSeen, res.BytesSeen, res.Hashed,
                            res.Skipped, res.MarkedMissing, res.Status);
    if (!st && !res.Err) res.Err = st.error();
    if (auto kinds = db.StatsByKind(keep, root.ID)) res.ByKind = std::move(*kinds);
    return res;
  };

  if (auto st = CheckRoot(root.Path); !st) {
    res.Err = Error::WithCause(
        fmt::format("root {} is not readable ({}) — scan aborted, nothing marked missing",
                    root.Path, st.error().Text()),
        st.error());
    return finish("aborted", 0);
  }

  // A volume mounted below the root that goes away before or during the walk keeps its rows.
  mounts::Tracker volumes(root.Path, root.ID);
  (void)volumes.Refresh(ctx, db);

  scanRun run(ctx, db, root, workers, seams, start_ns, start);
  run.Execute(opt.Quiet);
  res.FilesSeen = run.filesSeen();
  res.BytesSeen = run.bytesSeen();
  res.Hashed = run.hashed();
  res.Skipped = run.skipped();

  if (ctx.Done()) {
    const Error cause = ctx.Cause().value_or(base::ErrCanceled());
    res.Err = Error::WithCause(
        fmt::format("scan of {} interrupted ({}) — aborted, nothing marked missing", root.Path,
                    cause.Text()),
        cause);
    return finish("aborted", 0);
  }
  if (run.end() == walkEnd::root_failed) {
    res.Err = unreadable(root.Path, *run.rootErr());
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
  auto keep = unmountedVolumes(ctx, db, volumes, seams.err ? *seams.err : std::cerr);
  if (!keep) {
    res.Err = base::Wrapf(keep.error(), "volumes below the root");
    return finish("aborted", 0);
  }
  auto marked = db.MarkMissing(ctx, root.ID, start_ns, *keep);
  if (!marked) {
    res.Err = base::Wrapf(marked.error(), "marking missing");
    return finish("aborted", 0);
  }
  return finish("completed", *marked);
}

}  // namespace mirevo::scan
