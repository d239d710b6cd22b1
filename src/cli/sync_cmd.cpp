// The `sync` command: one full sync pass (hello, announce, the pull when an inbox is set,
// diary) under the runner lock, reported as text or JSON.

#include "cli/sync.h"

#include <fmt/format.h>

#include "base/flags.h"
#include "base/human_bytes.h"
#include "base/log_sink.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/open_index.h"
#include "cli/usage.h"
#include "cloud/operations.h"
#include "config/token.h"
#include "lock/lock.h"
#include "report/write_json.h"

namespace mirevo::cli {

// The text ends in a line feed, ready to be written straight to a stream. A caller that hands it
// to a line sink has to take that off first, as runWatch does.
std::string lostCredentialMessage(const base::Error& err) {
  return fmt::format(
      "error: this machine is no longer linked to the account ({})\nrun `mirevo-runner pair` to "
      "link it again; the local index and your files were left untouched\n",
      err.Text());
}

// `command` is set between backquotes in the last sentence, so the caller passes the word to run
// again, such as "sync" in runSync.
std::string pausedMessage(const cloudsync::Paused& p, std::string_view command) {
  return fmt::format(
      "announce paused by the server: {} pending removals exceed the threshold of {}\nthe batch "
      "was NOT applied and nothing was marked as announced; confirm the removals in the web app "
      "and run `{}` again\n",
      p.Pending, p.Threshold, command);
}

// The flag set is given pointers into `f`, so `f` must stay alive and in place until parsing is
// over. Server and project stay empty when not given, and openCloudLink hands them to
// resolveEndpoint that way.
void addCloudFlags(base::FlagSet& flags, cloudFlags& f) {
  flags.Bool("json", &f.json, false, "JSON output");
  flags.String("server", &f.server, "", "zentrel WebSocket base URL");
  flags.String("project", &f.project, "", "zentrel project key");
}

// Both branches end in a line feed, so the caller writes the result as it is.
std::string passErrorMessage(const base::Error& err) {
  return cloud::IsCredential(err) ? lostCredentialMessage(err) : "error: " + err.Text() + "\n";
}

// `client` is still null when openCloudLink gave up before its last steps, hence the test. The
// destructor body runs before the members are destroyed, so the client is closed while `session`
// still exists.
cloudLink::~cloudLink() {
  if (client) client->Close();
}

// Fills `link` in order of dependence: endpoint, token, disk usage, session ID, and the client and
// its session last. Every failure returns before the client is made, so a link that came in
// without one leaves without one. A missing project is reported before the token is even loaded,
// because the "not paired" message needs the project key.
base::Status openCloudLink(Io& io, index::DB& db, config::Config& cfg, std::string_view server,
                           std::string_view project, cloudLink& link) {
  const cloudEnv env = commandCloudEnv(io.env, io.clock);
  const endpoint ep = resolveEndpoint(env, &cfg, server, project);
  if (ep.project.empty()) return base::Fail(cloud::ErrNoProject());
  auto token = config::LoadToken(io.env);
  if (!token) return base::Fail(token.error());
  if (token->empty()) {
    return base::Fail(
        base::Errorf("not paired: run `mirevo-runner pair --project {}` first", ep.project));
  }
  // runSync has already set its own interrupt scope, which is kept; for other callers one is made
  // here, before link.ctx() is used for measuring.
  if (!link.interrupt) link.interrupt.emplace(base::Context::Background());
  auto usage = measureVolume(link.ctx(), db, cfg, env.volume);
  if (!usage) return base::Fail(base::Wrapf(usage.error(), "measuring disk"));
  link.usage = *usage;
  if (auto st = cfg.EnsureSessionID(io.env, io.clock); !st) return st;
  link.client = newClient(env, cfg, ep.server, ep.project);
  // The session is built over the client, so the client has to exist first.
  link.session.emplace(cloud::Authenticated(*link.client, *token));
  return {};
}

// The syncer keeps pointers to the index, the session inside `link`, the clock and the progress
// sink, so all of them must outlive it. Capacity figures are copied from link.usage, which
// therefore has to be measured before this call. Session is null when the link has none; runWatch
// then puts in a session of its own.
cloudsync::Syncer linkSyncer(index::DB& db, const config::Config& cfg, cloudLink& link,
                             const base::Clock& clock, base::LogSink* progress) {
  return cloudsync::Syncer{
      .DB = &db,
      .Session = link.session ? &*link.session : nullptr,
      .Version = std::string(kRunnerVersion),
      .Role = cfg.Role,
      .Inbox = cfg.Inbox,
      .HTTP = nullptr,
      .FreeSpace = {},
      .PullConcurrency = 0,
      .PullReserve = 0,
      .CapacityBytes = link.usage.CapacityBytes,
      .FreeBytes = link.usage.FreeBytes,
      .Clock = &clock,
      .Progress = progress,
  };
}

base::Status printSync(std::ostream& out, const cloudsync::Result& res, bool as_json) {
  // JSON output replaces the whole text report, and its write status becomes the result.
  if (as_json) return report::WriteJSON(out, cloudsync::ToJSON(res));
  using base::HumanBytes;
  out << "sync\n";
  // runSync prints the result of a failed pass too, so the runner may not have been filled in; the
  // line is then left out.
  if (!res.Runner.ID.empty()) {
    out << fmt::format("  runner: {} ({}, role {})\n", res.Runner.ID, res.Runner.Name,
                       res.Runner.Role);
  }
  const cloud::Capacity& c = res.Capacity;
  out << fmt::format(
      "  capacity: library {}, required {}, free {} — {}\n", HumanBytes(c.LibraryBytes),
      HumanBytes(c.RequiredBytes), HumanBytes(c.FreeBytes),
      c.Fits ? "fits"
             : "does NOT fit — warning only, the server does not block or revoke for space");
  out << fmt::format("  announce: {} added, {} lost, {} batches\n", res.Announce.Added,
                     res.Announce.Lost, res.Announce.Batches);
  // Without a pull summary there is no pull line at all, which keeps "no pull" apart from a pull
  // that downloaded 0 files.
  if (res.Pull) {
    const cloudsync::PullSummary& p = *res.Pull;
    out << fmt::format(
        "  pull: {} downloaded, {} already local, {} hash mismatch, {} size mismatch, {} failed, "
        "{} remaining ({})\n",
        p.Downloaded, p.AlreadyLocal, p.HashMismatch, p.SizeMismatch, p.Failed, p.Remaining,
        HumanBytes(p.Bytes));
    if (p.DiskFull) {
      const cloudsync::DiskFull& d = *p.DiskFull;
      out << fmt::format("    stopped: disk full; {} needs {}, {} free at {} (reserve {})\n",
                         base::QuoteIfUnprintable(d.Name), HumanBytes(d.Need), HumanBytes(d.Free),
                         d.Path, HumanBytes(d.Reserve));
    }
  }
  out << fmt::format("  diary: {} events, cursor {} of {}\n", res.Diary.Events, res.Diary.Cursor,
                     res.ServerSeq);
  for (const std::string& line : cloudsync::DiaryLines(res.Diary)) out << "    " << line << '\n';
  if (res.Diary.Events > 0)
    out << "  (R1 only records diary events; applying them on disk is R2)\n";
  out.flush();
  return {};
}

namespace {

// Exit codes: 0 for a complete pass, 1 for an error, 3 when the server paused the announce.
// Messages go to io.err and the report to io.out, so JSON on standard output is not mixed with
// them.
int runSync(const cloudFlags& f, Io& io) {
  const auto background = base::Context::Background();
  auto opened = openIndex(background, io.env);
  if (!opened) return printError(io, opened.error());
  index::DB& db = *opened->db;
  config::Config& cfg = opened->cfg;
  cloudLink link;
  link.interrupt.emplace(background);
  // The lock lives in the data directory named by the configuration, so the index is opened first.
  // It is taken before openCloudLink, so a run that cannot get the lock stops before loading the
  // token or making a client.
  auto held = lock::Acquire(cfg.DataDir, "sync", io.clock);
  if (!held) return printError(io, held.error());

  if (auto st = openCloudLink(io, db, cfg, f.server, f.project, link); !st) {
    return printError(io, st.error());
  }
  base::StreamSink progress(io.err);
  const cloudsync::Syncer syncer =
      linkSyncer(db, cfg, link, io.clock, f.json ? nullptr : &progress);

  if (cfg.Inbox.empty()) {
    io.err << "pull: skipped (no inbox configured; run `mirevo-runner config inbox <path>`)\n";
    io.err.flush();
  }
  cloudsync::Result res;
  // `res` is filled through the reference and is still reported below when Run fails, showing how
  // far the pass got.
  const base::Status st = syncer.Run(link.ctx(), res);
  if (!st) io.err << passErrorMessage(st.error());
  if (res.Announce.Paused) io.err << pausedMessage(*res.Announce.Paused, "sync");
  io.err.flush();
  if (auto p = printSync(io.out, res, f.json); !p) return printError(io, p.error());
  (void)held->Release();
  // An error outranks a pause: a pass whose announce was paused and which then failed exits with
  // 1, not 3, though both messages were written.
  if (!st) return 1;
  return res.Announce.Paused ? 3 : 0;
}

}  // namespace

// Bad flags end the command with code 2 before the index or the lock is touched.
int cmdSync(std::span<const std::string> args, Io& io) {
  base::FlagSet flags("sync", io.err);
  cloudFlags f;
  addCloudFlags(flags, f);
  if (!flags.Parse(args)) return 2;
  return runSync(f, io);
}

}  // namespace mirevo::cli
