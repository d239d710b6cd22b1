// The `serve` command: the push server alone, answering the gallery's blob and thumbnail
// requests until Ctrl+C, a rejected credential, or a hello without a push channel. It reads
// the index but does not take the runner lock, so it runs beside a watcher.

#include "cli/serve.h"

#include "base/flags.h"
#include "cli/commands.h"
#include "cli/open_index.h"
#include "cli/sync.h"
#include "cli/usage.h"

namespace mirevo::cli {
namespace {

struct serveFlags {
  std::string server, project;
  std::chrono::nanoseconds timeout{0};
  std::int64_t max_concurrent = 0;
};

int runServe(const serveFlags& f, Io& io) {
  const auto background = base::Context::Background();
  auto opened = openIndex(background, io.env);
  if (!opened) return printError(io, opened.error());
  index::DB& db = *opened->db;

  cloudLink link;
  if (auto st = openCloudLink(io, db, opened->cfg, f.server, f.project, link); !st)
    return printError(io, st.error());
  lockedWriter log(io.err);
  // Serving pulls nothing: the syncer is used for hello only.
  cloudsync::Syncer syncer = linkSyncer(db, opened->cfg, link, io.clock, nullptr);
  syncer.Inbox.clear();

  // The blob server runs under the command's own context, not the interrupt's: on Ctrl+C the
  // loop stops first, Shutdown unsubscribes, and only then are the requests in hand cancelled.
  const serveOptions opts =
      serveOptionsFor(serveUser::serve, static_cast<int>(f.max_concurrent), f.timeout, &log);
  std::unique_ptr<pushServer> server =
      newPushServer(background, db, *link.client, syncer, opts, io.clock);
  const base::Status st = server->Run(link.ctx());
  server->Shutdown();
  // Its answers still queued go out while the connection is open (within one answer
  // timeout); a closed client would dial again for them.
  server.reset();
  link.client->Close();

  if (st) return 0;
  io.err << passErrorMessage(st.error());
  io.err.flush();
  return 1;
}

}  // namespace

int cmdServe(std::span<const std::string> args, Io& io) {
  base::FlagSet flags("serve", io.err);
  serveFlags f;
  flags.String("server", &f.server, "", "zentrel WebSocket base URL");
  flags.String("project", &f.project, "", "zentrel project key");
  flags.Duration("timeout", &f.timeout, std::chrono::minutes(2),
                 "per-request timeout for blob.fetch and thumb.make");
  flags.Int("max-concurrent", &f.max_concurrent, 2,
            "simultaneous blob.fetch and thumb.make uploads");
  if (!flags.Parse(args)) return 2;
  if (f.max_concurrent < 1) return printError(io, base::Error("--max-concurrent must be >= 1"));
  if (f.max_concurrent > kMaxConcurrentLimit) {
    return printError(io, base::Errorf("--max-concurrent must be <= {}", kMaxConcurrentLimit));
  }
  // A zero or negative limit would be replaced by the blob server's default while the
  // listening line showed the value given.
  if (f.timeout <= std::chrono::nanoseconds::zero()) {
    return printError(io, base::Error("--timeout must be > 0"));
  }
  return runServe(f, io);
}

}  // namespace mirevo::cli
