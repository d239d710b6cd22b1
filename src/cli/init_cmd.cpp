/*
 * Creates the configuration and an index on first use, and reports the existing setup on later
 * runs. cmdInit parses the flags and prints the outcome, while initConfig does the work and can be
 * called without a command line. Options are checked before anything is saved, and the
 * configuration is saved before the index is opened.
 */
#include "cli/init.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/fs_path.h"
#include "base/paths.h"
#include "base/quote.h"
#include "cli/build_info.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "config/defaults.h"
#include "config/locations.h"
#include "index/db.h"

namespace mirevo::cli {
namespace {

// Earlier values win and empty ones count as not given. The result is a copy, so it does not
// depend on the views passed in.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!v.empty()) return std::string(v);
  }
  return {};
}

}  // namespace

bool ValidRole(std::string_view role) { return std::ranges::find(Roles, role) != Roles.end(); }

base::Result<initResult> initConfig(const base::Context& ctx, const base::Env& env,
                                    const base::Clock& clock, const initOpts& opts) {
  auto existing = config::Load(env);
  if (!existing) return base::Fail(existing.error());
  // An existing configuration ends the call here, so options given on a repeated init have no
  // effect.
  if (existing->has_value()) return initResult{std::move(**existing), false};

  // ValidRole rejects an empty role, so the default is filled in first for callers that leave it
  // unset.
  const std::string role = opts.Role.empty() ? "both" : opts.Role;
  if (!ValidRole(role)) return base::Fail(base::Errorf("invalid role {}", base::Quote(role)));
  if (opts.Workers < 0) return base::Fail("--workers must be >= 0");

  // Starts from generated defaults; an empty name or data directory in the options leaves the
  // default in place.
  auto cfg = config::New(env);
  if (!cfg) return base::Fail(cfg.error());
  if (!opts.Name.empty()) cfg->DeviceName = opts.Name;
  cfg->Role = role;
  if (!opts.DataDir.empty()) {
    // Stored as an absolute path, so later runs from another working directory find the same
    // index.
    auto abs = base::Abs(opts.DataDir, env);
    if (!abs) return base::Fail(abs.error());
    cfg->DataDir = *abs;
  }
  cfg->Workers = opts.Workers;

  // The built-in endpoint is deliberately not stored: it applies only when connecting.
  const config::Defaults defaults = config::LoadDefaults();
  // With no option, MIREVO_SERVER="a" and "b" in the defaults file, "a" is stored. When all three
  // are empty, the empty value is stored.
  cfg->Server = firstNonEmpty({opts.Server, env.Get("MIREVO_SERVER"), defaults.Server});
  cfg->Project = firstNonEmpty({opts.Project, env.Get("MIREVO_PROJECT"), defaults.Project});

  // Another init may have created the configuration since it was loaded above; that one stands.
  auto stored = config::SaveIfAbsent(env, clock, *cfg);
  if (!stored) return base::Fail(stored.error());
  // Returns the configuration that won, not the one built here, and leaves the index alone.
  if (!stored->created) return initResult{std::move(stored->config), false};
  // Opening and closing at once makes a data directory that cannot be used fail now, not at the
  // first scan.
  auto db = index::Open(ctx, base::PathFromUTF8(cfg->DataDir));
  if (!db) return base::Fail(db.error());
  if (auto s = (*db)->Close(); !s) return base::Fail(s.error());
  return initResult{std::move(*cfg), true};
}

int cmdInit(std::span<const std::string> args, Io& io) {
  base::FlagSet flags("init", io.err);
  initOpts opts;
  flags.String("name", &opts.Name, "", "device name (default: hostname)");
  flags.String("role", &opts.Role, "both", "device role: vault | processor | both");
  flags.String("data-dir", &opts.DataDir, "", "data directory (default: user data dir)");
  flags.Int("workers", &opts.Workers, 0, "hashing workers persisted to config (default: NumCPU/2)");
  flags.String("server", &opts.Server, "",
               fmt::format("zentrel WebSocket base URL (default {})", kDefaultServer));
  flags.String("project", &opts.Project, "",
               "zentrel project key (no key is embedded in the binary)");
  // A parse failure is a usage error, hence 2, while a failure in initConfig goes through
  // printError.
  if (!flags.Parse(args)) return 2;

  auto res = initConfig(base::Context::Background(), io.env, io.clock, opts);
  if (!res) return printError(io, res.error());
  const config::Config& c = res->cfg;
  // Finding an existing configuration counts as success, so init can be repeated in scripts.
  if (!res->created) {
    io.out << fmt::format(
        "already initialized\n  device id:   {}\n  device name: {}\n  role:        {}\n"
        "  data dir:    {}\n",
        c.DeviceID, c.DeviceName, c.Role, c.DataDir);
    return 0;
  }
  auto path = config::Path(io.env);
  if (!path) return printError(io, path.error());
  io.out << fmt::format(
      "initialized mirevo-runner\n  device id:   {}\n  device name: {}\n  role:        {}\n"
      "  data dir:    {}\n  workers:     {} (0 = NumCPU/2 default)\n  config:      {}\n",
      c.DeviceID, c.DeviceName, c.Role, c.DataDir, c.Workers, *path);
  return 0;
}

}  // namespace mirevo::cli
