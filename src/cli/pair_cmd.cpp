/*
 * Pairs this machine with the backend in one blocking run and stores the runner token it hands
 * out. cmdPair turns flags into pairOpts, pairCommand turns a failure into text and an exit code,
 * and runPair does the exchange. Order matters in runPair: the endpoint and identities go into the
 * configuration first, since the client and both pairing requests read their IDs from it. One disk
 * measurement then serves the start request and the claims that pollPairClaim repeats until a
 * token, a failure, the deadline or an interrupt.
 */
#include "cli/pair.h"

#include <initializer_list>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/flags.h"
#include "base/human_bytes.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "cli/init.h"
#include "cli/interrupt.h"
#include "cli/open_index.h"
#include "cli/usage.h"
#include "cloud/operations.h"
#include "config/token.h"
#include "report/write_json.h"

namespace mirevo::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kClaimPause = 3s;
constexpr auto kDefaultPairTimeout = 16min;

// Returns an owned string, not a view, because callers pass temporaries such as the result of
// lookup, which die at the end of the calling expression.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!v.empty()) return std::string(v);
  }
  return {};
}

// A null environment reads as if the variable were unset. A variable set to the empty text has the
// same effect, since firstNonEmpty passes over both.
std::string lookup(const cloudEnv& env, std::string_view name) {
  return env.env ? env.env->Get(name) : "";
}

// Go-style "os/arch" of this build, as the backend lists runners.
std::string platformText() {
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  constexpr std::string_view arch = "386";
#elif defined(__arm__) || defined(_M_ARM)
  constexpr std::string_view arch = "arm";
#else
  constexpr std::string_view arch = "unknown";
#endif
  // The architecture is fixed when the program is built, so a 32-bit x86 build reports 386 even on
  // a 64-bit system.
  return fmt::format("{}/{}", base::RunningOS(), arch);
}

// Shared by the two places where pollPairClaim can be interrupted, during a claim and during the
// pause, so both end with the same text.
const base::Error& errInterrupted() {
  static const base::Error e("pairing interrupted; nothing was changed on the server");
  return e;
}

bool isCancellation(const base::Error& err) {
  return err.Is(base::ErrCanceled()) || err.Is(base::ErrDeadlineExceeded());
}

// Stores the resolved endpoint and the role, then makes sure the device and session identities
// exist, each under the configuration lock so that a concurrent edit by another process is kept.
base::Status storeIdentity(const cloudEnv& env, config::Config& cfg, const endpoint& ep,
                           const std::string& role) {
  // The callback changes only the endpoint and, when one was given, the role; other settings in
  // the configuration it receives stay as they are.
  auto stored = config::Update(*env.env, *env.clock, [&](config::Config& c) -> base::Status {
    c.Server = ep.server;
    c.Project = ep.project;
    if (!role.empty()) c.Role = role;
    return {};
  });
  if (!stored) return base::Fail(stored.error());
  // The caller's cfg is replaced only after a successful update, and before the identity calls, so
  // that they work on the stored state and not on an older copy.
  cfg = std::move(*stored);
  if (auto s = cfg.EnsureDeviceID(*env.env, *env.clock); !s) return s;
  return cfg.EnsureSessionID(*env.env, *env.clock);
}

}  // namespace

cloudEnv commandCloudEnv(const base::Env& env, const base::Clock& clock) {
  return cloudEnv{
      .clock = &clock,
      .env = &env,
      .defaults = [] { return config::LoadDefaults(); },
      .volume = {},
  };
}

endpoint resolveEndpoint(const cloudEnv& env, const config::Config* cfg,
                         std::string_view server_flag, std::string_view project_flag) {
  // Read once per call, so the server and the project are resolved against the same defaults.
  const config::Defaults defaults = env.defaults ? env.defaults() : config::Defaults{};
  // Stands in for a null cfg. It must live as long as c, which may refer to it.
  const config::Config none;
  const config::Config& c = cfg ? *cfg : none;
  // With no flag, no variable, "a" in the configuration and "b" in the defaults, the result is
  // "a". The project list has no built-in last entry, so callers have to handle an empty project.
  return endpoint{
      .server = firstNonEmpty({server_flag, lookup(env, "MIREVO_SERVER"), c.Server, defaults.Server,
                               cloud::DefaultServer()}),
      .project =
          firstNonEmpty({project_flag, lookup(env, "MIREVO_PROJECT"), c.Project, defaults.Project}),
  };
}

std::unique_ptr<cloud::Client> newClient(const cloudEnv& env, const config::Config& cfg,
                                         std::string_view server, std::string_view project) {
  // Takes the session ID as cfg holds it at this moment, so the identity must exist before the
  // client is made; runPair sees to that through storeIdentity. An origin from the environment
  // applies to this client and is not written back to cfg.
  cloud::ClientOptions opts;
  opts.Server = std::string(server);
  opts.Project = std::string(project);
  opts.Origin = firstNonEmpty({lookup(env, "MIREVO_ORIGIN"), cfg.Origin});
  opts.SessionID = cfg.SessionID;
  return std::make_unique<cloud::Client>(std::move(opts), *env.clock);
}

base::Result<disk::Usage> measureVolume(const base::Context& ctx, index::DB& db,
                                        const config::Config& cfg,
                                        const disk::VolumeQuery& volume) {
  // Starts from the fallback, so a failed or empty root listing needs no branch of its own and is
  // not reported.
  std::string target = cfg.DataDir;
  if (auto roots = db.ListRoots(ctx); roots && !roots->empty()) target = roots->front().Path;
  return volume ? disk::Measure(target, volume) : disk::Measure(target);
}

// After a failed claim this test alone keeps pollPairClaim going. If the backend worded its answer
// differently, pairing would end at the first claim made before approval.
bool isPairPending(const base::Error& err) {
  return cloud::APIErrorContains(err, {"pair code", "not approved", "pending"});
}

base::Result<std::string> pollPairClaim(const base::Context& ctx, cloud::Client& client,
                                        const config::Config& cfg, const disk::Usage& usage,
                                        std::string_view code, base::Clock::TimePoint deadline,
                                        const base::Clock& clock) {
  // Built once, so each claim repeats the disk figures measured before the wait began.
  const cloud::PairClaimRequest req{
      .DeviceID = cfg.DeviceID,
      .Code = std::string(code),
      .CapacityBytes = usage.CapacityBytes,
      .FreeBytes = usage.FreeBytes,
  };
  for (;;) {
    auto claim = cloud::PairClaim(client, ctx, req);
    // A token of white space only is no token: the token file would read back as "not paired".
    if (claim && claim->RunnerToken.find_first_not_of(" \t\r\n\v\f") != std::string::npos)
      return claim->RunnerToken;
    // A pending error falls through to the deadline check, and so does a successful answer with a
    // blank token. An error caused by cancellation gets the interruption text instead of the
    // "pairClaim" prefix.
    if (!claim && !isPairPending(claim.error())) {
      if (isCancellation(claim.error())) return base::Fail(errInterrupted());
      return base::Fail(base::Wrapf(claim.error(), "pairClaim"));
    }
    // Checked after the claim, so even a deadline already past allows one attempt. If claims take
    // no time and the deadline is 10 s away, they run at 0, 3, 6, 9 and 12 s, and the one at 12 s
    // is the last.
    if (clock.Now() >= deadline) {
      return base::Fail("pairing code expired before approval; run `pair` again");
    }
    // Waiting through the context lets an interrupt end the pause at once instead of after the
    // full three seconds.
    if (!clock.After(kClaimPause).Recv(ctx)) return base::Fail(errInterrupted());
  }
}

base::Status runPair(const base::Context& ctx, index::DB& db, config::Config& cfg,
                     const pairOpts& opts, std::ostream& progress, const cloudEnv& env) {
  // Checked before anything is stored, so a mistyped role leaves the configuration untouched.
  if (!opts.Role.empty() && !ValidRole(opts.Role)) {
    return base::Fail(
        base::Errorf("invalid role {} (accepted: vault, processor, both)", base::Quote(opts.Role)));
  }
  const endpoint ep = resolveEndpoint(env, &cfg, opts.Server, opts.Project);
  // An empty project also stops here, before storeIdentity could write it over the stored one.
  if (ep.project.empty()) return base::Fail(cloud::ErrNoProject());
  if (auto s = storeIdentity(env, cfg, ep, opts.Role); !s) return s;

  auto usage = measureVolume(ctx, db, cfg, env.volume);
  if (!usage) return base::Fail(base::Wrapf(usage.error(), "measuring disk at {}", cfg.DataDir));

  auto client = newClient(env, cfg, ep.server, ep.project);
  // Closes the client on every way out below. It is declared after the client and therefore
  // destroyed before it, so the reference is still valid when Close runs.
  struct closer {
    cloud::Client& c;
    ~closer() { c.Close(); }
  } close_client{*client};

  auto started = cloud::PairStart(*client, ctx,
                                  cloud::PairStartRequest{
                                      .DeviceID = cfg.DeviceID,
                                      .Name = cfg.DeviceName,
                                      .Platform = platformText(),
                                      .Role = cfg.Role,
                                      .Version = std::string(kRunnerVersion),
                                      .CapacityBytes = usage->CapacityBytes,
                                      .FreeBytes = usage->FreeBytes,
                                  });
  if (!started) return base::Fail(base::Wrapf(started.error(), "pairStart"));
  // Runs before the poll starts, so a caller can show the code while this function is still
  // blocked waiting for approval.
  if (opts.OnCode) opts.OnCode(started->PairCode, started->ExpiresAt);

  progress << fmt::format("pairing code: {}\n", started->PairCode);
  progress << fmt::format(
      "approve it in the Mirevo web app under Settings → Runners (Configurações → Runners); valid "
      "until {}\n",
      started->ExpiresAt);
  progress << fmt::format("disk measured at {}: {} free of {}\n", usage->Path,
                          base::HumanBytes(usage->FreeBytes),
                          base::HumanBytes(usage->CapacityBytes));
  progress << "waiting for approval (Ctrl+C to stop)…\n";
  // The poll can block for minutes; without the flush the code might stay in the buffer while the
  // user waits for it.
  progress.flush();

  base::Clock::TimePoint deadline;
  // The backend's expiry wins when it parses. Otherwise the wait is counted from now, and a
  // Timeout left at zero then permits a single claim.
  if (auto t = base::ParseRFC3339(started->ExpiresAt)) {
    deadline = std::chrono::time_point_cast<base::Clock::Duration>(*t);
  } else {
    deadline = env.clock->Now() + std::chrono::duration_cast<base::Clock::Duration>(opts.Timeout);
  }

  auto token = pollPairClaim(ctx, *client, cfg, *usage, started->PairCode, deadline, *env.clock);
  if (!token) return base::Fail(token.error());
  // Saved before success is reported, so neither the "paired" line nor the JSON result appears
  // when the token could not be written.
  if (auto s = config::SaveToken(*env.env, *env.clock, *token); !s)
    return base::Fail(base::Wrapf(s.error(), "saving runner token"));

  // The token is already stored, so a failure to name its path only shortens the message.
  auto token_path = config::TokenPath(*env.env);
  progress << fmt::format("paired; token stored at {}\n",
                          token_path ? *token_path : "runner.token");
  progress.flush();
  if (opts.JSON) {
    base::Json out = base::Json::object();
    out["device_id"] = cfg.DeviceID;
    out["disk"] = disk::ToJSON(*usage);
    out["paired"] = true;
    out["project"] = ep.project;
    out["role"] = cfg.Role;
    out["runner_id"] = started->RunnerID;
    out["server"] = ep.server;
    if (auto s = report::WriteJSON(*opts.JSON, out); !s) return s;
  }
  return {};
}

int pairCommand(const base::Context& ctx, index::DB& db, config::Config& cfg, const pairOpts& opts,
                std::ostream& progress, const cloudEnv& env) {
  if (auto s = runPair(ctx, db, cfg, opts, progress, env); !s) {
    progress << "error: " << s.error().Text() << '\n';
    progress.flush();
    return 1;
  }
  return 0;
}

int cmdPair(std::span<const std::string> args, Io& io) {
  base::FlagSet flags("pair", io.err);
  pairOpts opts;
  flags.String("project", &opts.Project, "", "zentrel project key (persisted to config)");
  flags.String("server", &opts.Server, "",
               fmt::format("zentrel WebSocket base URL (default {})", cloud::DefaultServer()));
  flags.String("role", &opts.Role, "", "device role: vault | processor | both");
  flags.Duration("timeout", &opts.Timeout, kDefaultPairTimeout,
                 "give up waiting for approval after this");
  // Exit code 2 marks a command line that could not be parsed; a failed pairing gives 1 through
  // pairCommand.
  if (!flags.Parse(args)) return 2;

  const auto background = base::Context::Background();
  auto opened = openIndex(background, io.env);
  if (!opened) return printError(io, opened.error());
  InterruptScope interrupt(background);
  // The JSON result goes to standard output, while the code, the progress lines and errors go to
  // io.err, so a script can parse the output alone.
  opts.JSON = &io.out;
  return pairCommand(interrupt.ctx(), *opened->db, opened->cfg, opts, io.err,
                     commandCloudEnv(io.env, io.clock));
}

}  // namespace mirevo::cli
