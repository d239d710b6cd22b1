/*
 * Lays out the status report as JSON or as text. PrintStatus picks the form and, for text, gives
 * printStatusText a function that turns Unix seconds into local time; the same function is handed
 * on to the cloud and watch parts, so times look alike throughout. Roots and totals come first,
 * then the cloud and watch parts if the record has them.
 */
#include "report/print_status.h"

#include <fmt/ostream.h>

#include "base/human_bytes.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "report/kind_lines.h"
#include "report/print.h"
#include "report/write_json.h"

namespace mirevo::report {

using base::HumanBytes;

namespace {

void printCloud(std::ostream& w, const CloudStatus& c, const TimeText& at) {
  // Zero or a negative time stands for "has not happened", so `at` is not called for it and no
  // date around 1970 appears.
  const auto orNever = [&](std::int64_t t) { return t <= 0 ? std::string("never") : at(t); };
  fmt::print(w, "cloud\n");
  fmt::print(w, "{}", c.Paired ? "  paired: yes\n" : "  paired: no (run `mirevo-runner pair`)\n");
  fmt::print(w, "  server: {}\n", c.Server);
  fmt::print(w, "  project: {}\n", c.Project.empty() ? "(not configured)" : c.Project);
  fmt::print(w, "  role: {}\n", c.Role);
  if (!c.RunnerID.empty()) fmt::print(w, "  runner id: {}\n", c.RunnerID);
  fmt::print(w, "  last hello: {}\n", orNever(c.LastHelloAt));
  // ServerDiarySeq is not shown when offline, as it would read like a current number. The reason
  // for being offline follows as the last line of this part.
  if (c.Offline) {
    fmt::print(w, "  diary seq: {} local (server unknown: offline)\n", c.LocalDiarySeq);
  } else {
    fmt::print(w, "  diary seq: {} local / {} server\n", c.LocalDiarySeq, c.ServerDiarySeq);
  }
  fmt::print(w, "  pending announce: {} hashes to add, {} to report lost\n", c.PendingAdded,
             c.PendingLost);
  fmt::print(w, "  announced: {} hashes\n", c.Announced);
  if (c.Pull) {
    const PullStatus& p = *c.Pull;
    if (p.Inbox.empty()) {
      fmt::print(w, "  inbox: not configured (run `mirevo-runner config inbox <path>`)\n");
    } else {
      fmt::print(w, "  inbox: {}\n", p.Inbox);
    }
    fmt::print(w,
               "  pull: last pass {}: {} downloaded, {} failed hash check, {} size mismatch, {} "
               "failed to download (retried next pass)\n",
               orNever(p.LastAt), p.Downloaded, p.HashMismatch, p.SizeMismatch, p.Failed);
    // Without Complete the remaining count is only a lower bound: 12 left on a full disk reads "at
    // least 12 still to download — stopped: disk full".
    fmt::print(w, "  pull: {}{} still to download{}\n", p.Complete ? "" : "at least ", p.Remaining,
               p.DiskFull ? " — stopped: disk full" : "");
  }
  if (c.Disk) {
    fmt::print(w, "  disk ({}): {} free of {}\n", c.Disk->Path, HumanBytes(c.Disk->FreeBytes),
               HumanBytes(c.Disk->CapacityBytes));
  }
  if (c.Capacity) {
    fmt::print(w, "  library: {}, required with headroom: {} — {}\n",
               HumanBytes(c.Capacity->LibraryBytes), HumanBytes(c.Capacity->RequiredBytes),
               c.Capacity->Fits ? "fits" : "does NOT fit (warning only)");
  }
  if (c.Offline) {
    fmt::print(w, "  offline: {} (local state only)\n",
               c.OfflineReason.empty() ? "no network" : base::OneLine(c.OfflineReason));
  }
}

void printWatch(std::ostream& w, const WatchStatus& s, const TimeText& at) {
  fmt::print(w, "watch\n");
  if (s.State == "running") {
    fmt::print(w, "  state: running (pid {}, last update {})\n", s.PID, at(s.UpdatedAt));
  } else {
    fmt::print(w, "  state: {} ({})\n", s.Gone ? "not running" : s.State, at(s.UpdatedAt));
  }
  // Any other mode, an empty one included, is printed as full coverage, so a new mode needs its
  // own branch here.
  if (s.Mode == "partial") {
    fmt::print(w, "  coverage: PARTIAL via {} — {}\n", s.Backend, s.Reason);
    fmt::print(w,
               "  watched {} of {} directories; {} branches not watched, picked up only by "
               "`scan` or the safety-net rescan:\n",
               s.WatchedDirs, s.TotalDirs, s.UnwatchedCount);
    for (const auto& u : s.Unwatched) fmt::print(w, "    {}\n", u);
    // The list may hold fewer names than the count: 250 counted with 20 listed ends in "... and
    // 230 more". The size is made signed so that the comparison and the subtraction stay in one
    // type.
    const auto listed = static_cast<std::int64_t>(s.Unwatched.size());
    if (s.UnwatchedCount > listed)
      fmt::print(w, "    ... and {} more\n", s.UnwatchedCount - listed);
  } else {
    fmt::print(w, "  coverage: full via {}\n", s.Backend);
  }
  for (const auto& r : s.UnavailableRoots) {
    fmt::print(w, "  root unavailable: {} ({}) — nothing marked missing\n", r.Root, r.Error);
  }
  // Unlike the last hello, a batch that has not happened yet gets no line at all.
  if (s.LastBatchAt > 0) fmt::print(w, "  last batch: {}\n", at(s.LastBatchAt));
  if (s.Paused) {
    fmt::print(w,
               "  announce paused by the server at {}: {} pending removals over the threshold "
               "of {} — confirm in the web app\n",
               at(s.Paused->At), s.Paused->Pending, s.Paused->Threshold);
  }
  // Backend text: stored as one line by this version, but a state stored by another may not be.
  if (!s.CloudError.empty())
    fmt::print(w, "  cloud: {} (will retry)\n", base::OneLine(s.CloudError));
}

}  // namespace

void printStatusText(std::ostream& w, const Status& s, const TimeText& at) {
  for (const auto& r : s.Roots) {
    fmt::print(w, "{}\n", r.Path);
    // A root with no scan yet is still listed, with "never" for its time.
    fmt::print(w, "  files: {} ({}), missing: {}, last scan: {}\n", r.TotalFiles,
               HumanBytes(r.TotalBytes), r.Missing,
               r.LastScanAt <= 0 ? std::string("never") : at(r.LastScanAt));
    writeKindLines(w, r.ByKind);
  }
  // The totals are taken from the record and not summed from the roots above, so whoever fills the
  // record must keep them in step.
  fmt::print(w, "total: {} files ({}), {} missing\n", s.TotalFiles, HumanBytes(s.TotalBytes),
             s.TotalMissing);
  if (s.Cloud) printCloud(w, *s.Cloud, at);
  if (s.Watch) printWatch(w, *s.Watch, at);
}

base::Status PrintStatus(std::ostream& w, const Status& s, bool as_json) {
  if (as_json) return WriteJSON(w, ToJSON(s));
  // Only the text form turns times into dates; the JSON form keeps them as Unix seconds.
  printStatusText(w, s, [](std::int64_t t) { return base::FormatRFC3339Local(t); });
  return {};
}

}  // namespace mirevo::report
