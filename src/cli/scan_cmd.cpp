/*
 * Runs the `scan` and `estimate` commands. cmdScan takes the runner lock, chooses the roots and
 * hands them to runScan, which scans them one after another and turns each result into a report.
 * Text reports are printed as they come, while JSON ones are collected and written at the end.
 * cmdEstimate scans nothing: it computes its figures from what the index already holds.
 */
#include "cli/scan_cmd.h"

#include <algorithm>
#include <string>

#include "base/flags.h"
#include "base/log_sink.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/open_index.h"
#include "cli/roots.h"
#include "cli/usage.h"
#include "lock/lock.h"
#include "report/print.h"
#include "report/write_json.h"
#include "scan/scan.h"

namespace mirevo::cli {
namespace {

// Empties the root, status and kind counts of its argument and does not carry over Err, so the
// caller must deal with the error first.
report::ScanResult toReport(scan::Result&& r) {
  report::ScanResult out;
  out.Root = std::move(r.Root);
  out.Status = std::move(r.Status);
  out.FilesSeen = r.FilesSeen;
  out.BytesSeen = r.BytesSeen;
  out.Hashed = r.Hashed;
  out.Skipped = r.Skipped;
  out.MarkedMissing = r.MarkedMissing;
  // Converted to fractional seconds, so 1500 ms becomes 1.5.
  out.ElapsedSecs = std::chrono::duration<double>(r.Elapsed).count();
  out.ByKind = std::move(r.ByKind);
  return out;
}

}  // namespace

int effectiveWorkers(std::int64_t flag_workers, const config::Config& cfg) {
  // The cap is applied before the cast, so a huge value cannot overflow int: 5000 gives 1024. Zero
  // and negative values fall through to the next source.
  if (flag_workers > 0) return static_cast<int>(std::min<std::int64_t>(flag_workers, 1024));
  if (cfg.Workers > 0) return static_cast<int>(std::min<std::int64_t>(cfg.Workers, 1024));
  return scan::DefaultWorkers();
}

int runScan(const base::Context& ctx, index::DB& db, const config::Config& cfg,
            const std::vector<index::Root>& roots, std::int64_t flag_workers, bool as_json,
            Io& io) {
  int code = 0;
  std::vector<report::ScanResult> results;
  base::StreamSink progress(io.err);
  const scan::Options opt{.Workers = effectiveWorkers(flag_workers, cfg),
                          .Quiet = as_json,
                          .Clock = &io.clock,
                          .Log = &progress,
                          .Inbox = cfg.Inbox};
  for (const auto& root : roots) {
    scan::Result r = scan::Run(ctx, db, root, opt);
    // Read before toReport takes the result apart. The report is still produced for a root that
    // failed, and the exit code stays 1 even if later roots succeed.
    if (r.Err) {
      // Between the text reports, where a reader sees it beside its root; in JSON mode
      // standard output carries the JSON document alone, so scripts can parse it.
      (as_json ? io.err : io.out) << r.Err->Text() << '\n';
      code = 1;
    }
    report::ScanResult rep = toReport(std::move(r));
    if (as_json) {
      results.push_back(std::move(rep));
    } else {
      (void)report::PrintScan(io.out, rep, false);
    }
    // Interrupted: the user asked the command to stop, not to move on to the next root.
    if (ctx.Done()) break;
  }
  if (as_json) {
    base::Json j;
    // The shape follows the number of results, not of roots: a scan of three roots interrupted
    // during the first prints one object, not an array.
    if (results.size() == 1) {
      j = report::ToJSON(results.front());
    } else {
      j = base::Json::array();
      for (const auto& r : results) j.push_back(report::ToJSON(r));
    }
    if (auto st = report::WriteJSON(io.out, j); !st) return printError(io, st.error());
  }
  return code;
}

int cmdScan(std::span<const std::string> args, Io& io) {
  base::FlagSet flags("scan", io.err);
  std::string root_flag;
  std::int64_t workers = 0;
  bool as_json = false;
  flags.String("root", &root_flag, "", "scan only this root");
  flags.Int("workers", &workers, 0, "hashing workers (default: config value or NumCPU/2)");
  flags.Bool("json", &as_json, false, "JSON output");
  if (!flags.Parse(args)) return 2;

  // From before the lock is taken: an interrupt or a termination request ends the scan through
  // its own abort (nothing marked missing, the scan row finished), then the lock is released.
  const auto background = base::Context::Background();
  // Created before openIndex, which receives its context too, so the whole command runs under one
  // interruptible context.
  InterruptScope interrupt(background);
  const base::Context& ctx = interrupt.ctx();
  auto opened = openIndex(ctx, io.env);
  if (!opened) return printError(io, opened.error());
  index::DB& db = *opened->db;

  auto held = lock::Acquire(opened->cfg.DataDir, "scan", io.clock);
  if (!held) return printError(io, held.error());

  // Listed while the lock is held, so the roots are read only once this command has its turn.
  auto roots = db.ListRoots(ctx);
  if (!roots) return printError(io, roots.error());
  if (!root_flag.empty()) {
    auto resolved = resolveRoot(root_flag, io.env);
    if (!resolved) return printError(io, base::Wrapf(resolved.error(), "resolving {}", root_flag));
    // Only an exact match with a stored root survives; a folder below a root is rejected, not
    // scanned on its own.
    std::erase_if(*roots, [&](const index::Root& r) { return r.Path != *resolved; });
    if (roots->empty())
      return printError(io, base::Errorf("{} is not a registered root", *resolved));
  }
  // Reached with an empty list only when no --root was given, since a filter that matched nothing
  // has already returned.
  if (roots->empty())
    return printError(io, base::Error("no roots configured — use `roots add <path>`"));

  const int code = runScan(ctx, db, opened->cfg, *roots, workers, as_json, io);
  (void)held->Release();
  return code;
}

int cmdEstimate(std::span<const std::string> args, Io& io) {
  base::FlagSet flags("estimate", io.err);
  bool as_json = false;
  flags.Bool("json", &as_json, false, "JSON output");
  if (!flags.Parse(args)) return 2;

  // Uses neither the interrupt scope nor the runner lock, unlike cmdScan, as it makes two index
  // queries and prints.
  const auto ctx = base::Context::Background();
  auto opened = openIndex(ctx, io.env);
  if (!opened) return printError(io, opened.error());
  index::DB& db = *opened->db;

  // Limits the count to the kinds the report treats as eligible; TotalBytes below is asked without
  // that list.
  const std::vector<std::string> kinds(std::begin(report::kEligibleKinds),
                                       std::end(report::kEligibleKinds));
  auto eligible = db.EligibleCount(ctx, 0, kinds);
  if (!eligible) return printError(io, eligible.error());
  auto local = db.TotalBytes(ctx, 0);
  if (!local) return printError(io, local.error());
  if (auto st = report::PrintEstimate(io.out, report::BuildEstimate(*eligible, *local), as_json);
      !st) {
    return printError(io, st.error());
  }
  return 0;
}

}  // namespace mirevo::cli
