// The `status` command: the registered roots as the index knows them, the cloud link, and the
// state the watcher stored, as text or JSON. A reader: it takes no lock and works beside a
// running watcher.

#include <string>
#include <string_view>

#include "base/flags.h"
#include "cli/commands.h"
#include "cli/open_index.h"
#include "cli/sync.h"
#include "cli/usage.h"
#include "cli/watch_status.h"
#include "config/token.h"
#include "report/print.h"

namespace mirevo::cli {
namespace {

// One root's figures; a query that fails leaves its value at 0 or empty, so one unreadable
// figure never hides the rest of the report.
report::RootStatus rootStatus(const base::Context& ctx, index::DB& db, const index::Root& root) {
  report::RootStatus r;
  r.Path = root.Path;
  r.LastScanAt = db.LastScanAt(ctx, root.ID).value_or(0);
  r.Missing = db.MissingCount(ctx, root.ID).value_or(0);
  if (auto kinds = db.StatsByKind(ctx, root.ID)) r.ByKind = std::move(*kinds);
  for (const auto& k : r.ByKind) {
    r.TotalFiles += k.Files;
    r.TotalBytes += k.Bytes;
  }
  return r;
}

}  // namespace

int cmdStatus(std::span<const std::string> args, Io& io) {
  base::FlagSet flags("status", io.err);
  bool as_json = false;
  bool offline = false;
  bool service = false;
  flags.Bool("json", &as_json, false, "JSON output");
  flags.Bool("offline", &offline, false, "skip the server check and report local state only");
  flags.Bool("service", &service, false, "show autostart service status");
  if (!flags.Parse(args)) return 2;
  if (service) {
    // The autostart layer is not part of this build yet.
    io.err << "error: status --service: not available in this build\n";
    return 2;
  }

  const auto ctx = base::Context::Background();
  auto opened = openIndex(ctx, io.env);
  if (!opened) return printError(io, opened.error());
  index::DB& db = *opened->db;
  const config::Config& cfg = opened->cfg;

  auto roots = db.ListRoots(ctx);
  if (!roots) return printError(io, roots.error());
  report::Status st;
  for (const auto& root : *roots) {
    report::RootStatus r = rootStatus(ctx, db, root);
    st.TotalFiles += r.TotalFiles;
    st.TotalBytes += r.TotalBytes;
    st.TotalMissing += r.Missing;
    st.Roots.push_back(std::move(r));
  }

  auto token = config::LoadToken(io.env);
  if (!token) return printError(io, token.error());
  const cloudEnv env = commandCloudEnv(io.env, io.clock);
  const endpoint ep = resolveEndpoint(env, &cfg, "", "");
  st.Cloud = buildCloudStatus(ctx, db, cfg, ep.server, ep.project, !token->empty(), env);
  if (offline) {
    st.Cloud->Offline = true;
    st.Cloud->OfflineReason = "--offline";
  } else {
    // Bounded to 5 s: an unreachable backend makes the section offline, never a hang.
    refreshCloudStatus(ctx, db, cfg, *st.Cloud, *token, env);
  }
  st.Watch = loadWatchStatus(ctx, db);
  if (st.Watch) settleWatchState(*st.Watch, cfg.DataDir);

  if (auto p = report::PrintStatus(io.out, st, as_json); !p) return printError(io, p.error());
  io.out.flush();
  return 0;
}

}  // namespace mirevo::cli
