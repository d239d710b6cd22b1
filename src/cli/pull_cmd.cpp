// The `pull` command: hello and the pull pass under the runner lock, reported as text or JSON,
// with an exit code that tells scripts whether every wanted file arrived.

#include <fmt/format.h>

#include "base/flags.h"
#include "base/human_bytes.h"
#include "base/log_sink.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/open_index.h"
#include "cli/sync.h"
#include "cli/usage.h"
#include "lock/lock.h"
#include "report/write_json.h"

namespace mirevo::cli {

// JSON mode returns before any of the text is built. The text form adds its second line only when
// the pass stopped for lack of disk space.
base::Status printPull(std::ostream& out, const cloudsync::PullSummary& sum, bool as_json) {
  if (as_json) return report::WriteJSON(out, cloudsync::ToJSON(sum));
  using base::HumanBytes;
  out << fmt::format(
      "pull: {} listed, {} downloaded, {} already local, {} hash mismatch, {} size mismatch, {} "
      "failed, {} remaining ({})\n",
      sum.Listed, sum.Downloaded, sum.AlreadyLocal, sum.HashMismatch, sum.SizeMismatch, sum.Failed,
      sum.Remaining, HumanBytes(sum.Bytes));
  if (sum.DiskFull) {
    const cloudsync::DiskFull& d = *sum.DiskFull;
    out << fmt::format("pull stopped for disk space: {} needs {}, {} free at {} (reserve {})\n",
                       base::QuoteIfUnprintable(d.Name), HumanBytes(d.Need), HumanBytes(d.Free),
                       d.Path, HumanBytes(d.Reserve));
  }
  out.flush();
  return {};
}

namespace {

int runPull(const cloudFlags& f, Io& io) {
  const auto background = base::Context::Background();
  auto opened = openIndex(background, io.env);
  if (!opened) return printError(io, opened.error());
  index::DB& db = *opened->db;
  config::Config& cfg = opened->cfg;
  // Checked before the lock is taken and the backend is contacted, so a machine without a
  // destination fails early, with the usage code 2.
  if (cfg.Inbox.empty()) {
    io.err << "no inbox configured: downloads need a destination folder you choose; run "
              "`mirevo-runner config inbox <path>`\n";
    io.err.flush();
    return 2;
  }
  cloudLink link;
  // Started before the lock is acquired, so interrupts are already handled while it is held.
  link.interrupt.emplace(background);
  auto held = lock::Acquire(cfg.DataDir, "pull", io.clock);
  if (!held) return printError(io, held.error());

  if (auto st = openCloudLink(io, db, cfg, f.server, f.project, link); !st) {
    return printError(io, st.error());
  }
  base::StreamSink progress(io.err);
  // JSON mode drops the progress lines, but errors and the paused notice still go to io.err.
  const cloudsync::Syncer syncer =
      linkSyncer(db, cfg, link, io.clock, f.json ? nullptr : &progress);

  if (auto hello = syncer.Hello(link.ctx()); !hello) {
    io.err << passErrorMessage(hello.error());
    io.err.flush();
    return 1;
  }
  // Filled through a reference, so the counts gathered before a failure are still printed when
  // Pull returns an error.
  cloudsync::PullSummary sum;
  const base::Status st = syncer.Pull(link.ctx(), sum);
  if (!st) io.err << passErrorMessage(st.error());
  io.err.flush();
  if (auto p = printPull(io.out, sum, f.json); !p) return printError(io, p.error());
  if (sum.Announce.Paused) {
    io.err << pausedMessage(*sum.Announce.Paused, "pull");
    io.err.flush();
  }
  (void)held->Release();
  // Problems with single files do not make Pull's status an error by themselves, so they are
  // gathered here for the exit code.
  const bool item_problem =
      sum.DiskFull || sum.HashMismatch > 0 || sum.SizeMismatch > 0 || sum.Failed > 0;
  // Failure outranks a pause: one hash mismatch together with a paused announce exits with 1, not
  // 3.
  if (!st || item_problem) return 1;
  return sum.Announce.Paused ? 3 : 0;
}

}  // namespace

int cmdPull(std::span<const std::string> args, Io& io) {
  base::FlagSet flags("pull", io.err);
  cloudFlags f;
  addCloudFlags(flags, f);
  if (!flags.Parse(args)) return 2;
  return runPull(f, io);
}

}  // namespace mirevo::cli
