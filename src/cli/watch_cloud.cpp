// The cloud pass of `watch`, the watcher's stored status and the texts of a batch.

#include <algorithm>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/json.h"
#include "cli/sync.h"
#include "cli/watch.h"
#include "cloud/client.h"
#include "cloud/operations.h"
#include "index/state_keys.h"

namespace mirevo::cli {
namespace {

using std::chrono::nanoseconds;

// Holds references only, so destroying it neither closes the client nor ends the syncer.
class syncerCloud final : public cloudOps {
 public:
  syncerCloud(const cloudsync::Syncer& syncer, cloud::Client& client)
      : syncer_(syncer), client_(client) {}
  base::Status Hello(const base::Context& ctx) override {
    // Only success or failure matters to the pass, so the value Hello yields is dropped.
    auto r = syncer_.Hello(ctx);
    if (!r) return base::Fail(r.error());
    return {};
  }
  base::Status Announce(const base::Context& ctx, cloudsync::AnnounceSummary& sum) override {
    return syncer_.Announce(ctx, sum);
  }
  base::Status Pull(const base::Context& ctx, cloudsync::PullSummary& sum) override {
    return syncer_.Pull(ctx, sum);
  }
  base::Status Diary(const base::Context& ctx, cloudsync::DiarySummary& sum) override {
    return syncer_.Diary(ctx, sum);
  }
  void CloseConn() override { client_.Close(); }

 private:
  const cloudsync::Syncer& syncer_;
  cloud::Client& client_;
};

// The cast cuts off the fraction: 1.9 s after the epoch gives 1.
std::int64_t unixSeconds(base::Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Fed its own results, it yields 30 s, 60 s, 120 s, 240 s, 480 s and then 900 s, since 960 s is
// over the cap. Because of that cap the doubling cannot overflow.
nanoseconds nextCloudBackoff(nanoseconds prev) {
  if (prev <= nanoseconds::zero()) return kFirstCloudRetry;
  return std::min<nanoseconds>(prev * 2, kMaxCloudRetry);
}

std::unique_ptr<cloudOps> syncerOps(const cloudsync::Syncer& syncer, cloud::Client& client) {
  return std::make_unique<syncerCloud>(syncer, client);
}

std::int64_t watchCloud::unixNow() const { return unixSeconds(clock->Now()); }

// The first step that fails ends the pass through fail(), and the later steps are skipped. Only a
// pass that gets through the diary clears the back-off and the stored error.
base::Result<nanoseconds> watchCloud::pass(const base::Context& ctx) {
  // Without the serve handler nobody needs the connection between passes; the next pass dials.
  struct closer {
    watchCloud& c;
    // As a destructor this runs on every return, the failing ones included.
    ~closer() {
      if (!c.keepConn) c.ops->CloseConn();
    }
  } close_after{*this};

  if (!helloDone) {
    if (auto st = ops->Hello(ctx); !st) return fail(ctx, st.error());
    helloDone = true;
  }
  cloudsync::AnnounceSummary ann;
  if (auto st = ops->Announce(ctx, ann); !st) return fail(ctx, st.error());
  if (ann.Added + ann.Lost > 0) {
    out->Line(fmt::format("watch: announced {} added, {} lost", ann.Added, ann.Lost));
  }
  if (ann.Paused) {
    out->Line(fmt::format(
        "watch: announce paused by the server: {} pending removals exceed the threshold of {} — "
        "confirm them in the web app; watching continues",
        ann.Paused->Pending, ann.Paused->Threshold));
    status->Paused = report::WatchPaused{ann.Paused->Pending, ann.Paused->Threshold, unixNow()};
  } else {
    // An announce that goes through ends an earlier pause in the status. It has to come before
    // maybePull, which may set the pause again from its own announce.
    status->Paused.reset();
  }
  // The delay is held until the diary succeeds. If the diary fails, the back-off is returned
  // instead, but the pull stays recorded: a retry 30 s later finds a 15 min interval not yet over
  // and does not pull again.
  auto next = maybePull(ctx);
  if (!next) return fail(ctx, next.error());
  cloudsync::DiarySummary diary;
  if (auto st = ops->Diary(ctx, diary); !st) return fail(ctx, st.error());
  for (const std::string& line : cloudsync::DiaryLines(diary)) {
    out->Line(fmt::format("watch: diary: {} (recorded only)", line));
  }
  backoff = nanoseconds::zero();
  status->CloudError.clear();
  return *next;
}

// Zero means that no pull needs a timed pass; otherwise the result is the time until the next one
// is due.
base::Result<nanoseconds> watchCloud::maybePull(const base::Context& ctx) {
  if (noPull) return nanoseconds::zero();
  if (inbox.empty()) {
    // The flag lives in the struct, so the hint is logged once per run and not after every batch.
    if (!pullOffLogged) {
      out->Line(
          "watch: pull is off: no inbox configured (run `mirevo-runner config inbox <path>`); "
          "watching continues");
      pullOffLogged = true;
    }
    return nanoseconds::zero();
  }
  if (lastPull) {
    // With a 15 min interval and a pull completed 4 min ago, this returns 11 min without
    // contacting the server.
    const nanoseconds since = clock->Monotonic() - *lastPull;
    if (since < pullEvery) return pullEvery - since;
  }
  cloudsync::PullSummary sum;
  if (auto st = ops->Pull(ctx, sum); !st) return base::Fail(st.error());
  // Stamped only after success, so a failed pull is tried again by the next pass. The interval
  // counts from the end of the pull, not its start.
  lastPull = clock->Monotonic();
  const bool any = sum.Listed > 0 || sum.Downloaded > 0 || sum.AlreadyLocal > 0 ||
                   sum.HashMismatch > 0 || sum.SizeMismatch > 0 || sum.Failed > 0;
  // A pull that found nothing to do logs nothing, which keeps periodic pulls from filling the log.
  if (any || sum.DiskFull || sum.Announce.Paused) {
    out->Line(fmt::format(
        "watch: pull: {} downloaded, {} already local, {} hash mismatch, {} size mismatch, {} "
        "failed, {} remaining{}",
        sum.Downloaded, sum.AlreadyLocal, sum.HashMismatch, sum.SizeMismatch, sum.Failed,
        sum.Remaining, sum.DiskFull ? "; stopped: disk full" : ""));
  }
  if (sum.Announce.Paused) {
    status->Paused = report::WatchPaused{sum.Announce.Paused->Pending,
                                         sum.Announce.Paused->Threshold, unixNow()};
  }
  return pullEvery;
}

// The order of the tests matters. Once the context has ended, its own error is returned whatever
// the step reported, so runWatch sees a cancellation and exits with 0. A rejected credential is
// passed on unchanged, since retrying cannot help. Anything else becomes a successful result
// holding the retry delay, which keeps the watch running.
base::Result<nanoseconds> watchCloud::fail(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  if (cloud::IsCredential(err)) return base::Fail(err);
  // Makes the next pass start with hello again.
  helloDone = false;
  backoff = nextCloudBackoff(backoff);
  // An empty std::function throws when called, hence the test. The status needs its own redaction
  // because it is stored in the index and does not pass through the log sink.
  status->CloudError = shownError(redact ? redact(err.Text()) : err.Text());
  out->Line(fmt::format("watch: cloud unavailable ({}); local index is up to date, retrying in {}",
                        err.Text(), base::FormatDuration(backoff)));
  return backoff;
}

// Overwrites just the coverage and root fields; the state, the pause and the cloud error set
// elsewhere are kept.
void refreshWatchStatus(report::WatchStatus& status, const watch::Coverage& cov,
                        const std::vector<watch::RootError>& health) {
  status.Backend = cov.Backend;
  status.Mode = cov.Mode;
  status.Reason = cov.Reason;
  status.WatchedDirs = cov.WatchedDirs;
  status.TotalDirs = cov.TotalDirs;
  status.Limit = cov.Limit;
  status.Budget = cov.Budget;
  status.Unwatched = cov.Unwatched;
  status.UnwatchedCount = cov.UnwatchedCount;
  // Emptied first, so that a root which has recovered disappears from the list.
  status.UnavailableRoots.clear();
  for (const watch::RootError& e : health) status.UnavailableRoots.push_back({e.Root, e.Err});
}

void saveWatchStatus(const base::Context& ctx, index::DB& db, report::WatchStatus& status,
                     const base::Clock& clock, base::LogSink& log) {
  // Set before encoding so that the stored text carries it.
  status.UpdatedAt = unixSeconds(clock.Now());
  std::string text;
  try {
    text = base::DumpJSON(report::ToJSON(status), -1);
  } catch (const std::exception&) {
    return;  // text the encoder refuses (invalid UTF-8 in a path): the previous save stands
  }
  if (auto st = db.SetState(ctx, index::kStateWatchStatus, text); !st && !ctx.Done()) {
    log.Line(fmt::format("watch: saving status: {}", st.error().Text()));
  }
}

void printDelta(base::LogSink& w, const watch::Delta& d) {
  // Built up as one string and handed over in one call, so lines from the serving task cannot fall
  // in between.
  std::string line = fmt::format("watch: batch: {} entered, {} left, {} changed, {} moved",
                                 d.Entered.size(), d.Left.size(), d.Changed.size(), d.Moved.size());
  for (const watch::ScanSummary& s : d.Scanned) {
    line += fmt::format("; rescanned {} ({} hashed, {} unchanged, {} missing)", s.Root, s.Hashed,
                        s.Skipped, s.MarkedMissing);
  }
  if (d.Unstable > 0) line += fmt::format("; {} still changing", d.Unstable);
  w.Line(line);
}

// runWatch turns a --rescan-every of 0 into -1 ns, so a disabled rescan shows as "off".
std::string rescanLabel(nanoseconds d) {
  if (d < nanoseconds::zero()) return "off";
  return base::FormatDuration(d);
}

}  // namespace mirevo::cli
