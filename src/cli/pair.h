#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "cloud/client.h"
#include "config/config.h"
#include "config/defaults.h"
#include "config/locations.h"
#include "disk/disk.h"
#include "index/db.h"

namespace mirevo::cli {

// The runner version sent with pairing and hello.
inline constexpr std::string_view kRunnerVersion = "0.2.0-r1";

// What the cloud commands read from the world besides their flags, handed down by the caller.
struct cloudEnv {
  const base::Clock* clock = nullptr;          // timeouts, pauses and deadlines; never null
  const base::Env* env = nullptr;              // MIREVO_SERVER, MIREVO_PROJECT, MIREVO_ORIGIN
  std::function<config::Defaults()> defaults;  // defaults.json, read at every resolution
  disk::VolumeQuery volume;                    // empty: the platform's volume query
};

// The cloudEnv of a command run from the command line: the clock and environment it was handed,
// the defaults file and the platform's volume query.
cloudEnv commandCloudEnv(const base::Env& env, const base::Clock& clock);

// The backend and project a cloud command talks to.
struct endpoint {
  std::string server;   // never empty: the built-in URL comes last
  std::string project;  // may be empty
};

// Server: the first non-empty of the flag, MIREVO_SERVER, the configuration, defaults.json and
// the built-in URL. Project: the first non-empty of the flag, MIREVO_PROJECT, the configuration
// and defaults.json. `cfg` may be null (no configuration).
endpoint resolveEndpoint(const cloudEnv& env, const config::Config* cfg,
                         std::string_view server_flag, std::string_view project_flag);

// A client for `server` and `project` with the origin from MIREVO_ORIGIN, else the
// configuration's, and the configuration's session identity; timeouts are the client's defaults.
std::unique_ptr<cloud::Client> newClient(const cloudEnv& env, const config::Config& cfg,
                                         std::string_view server, std::string_view project);

// The disk measurement sent with pairing and hello: the volume of the first registered root,
// or of the data directory when there is none or the roots cannot be listed. Measure's errors.
base::Result<disk::Usage> measureVolume(const base::Context& ctx, index::DB& db,
                                        const config::Config& cfg,
                                        const disk::VolumeQuery& volume = {});

// The options of one pairing.
struct pairOpts {
  std::string Project;                  // from the caller; empty: resolved
  std::string Server;                   // from the caller; empty: resolved
  std::string Role;                     // empty keeps the configured role
  std::chrono::nanoseconds Timeout{0};  // the wait for approval when the expiry is unreadable
  std::ostream* JSON = nullptr;         // receives the JSON result; null discards it
  // Called once with the code and its expiry text as soon as the code is known; must not block.
  std::function<void(const std::string& code, const std::string& expires)> OnCode;
};

// Pairs this machine: validates the role, stores server, project, role, device and session
// identities (before any exchange, kept on failure), asks for a code, reports it, polls until
// approval and stores the token. Progress lines go to `progress`. Errors carry the texts of the
// pairing steps ("pairStart: ...", "saving runner token: ...", ...). `cfg` ends as stored.
base::Status runPair(const base::Context& ctx, index::DB& db, config::Config& cfg,
                     const pairOpts& opts, std::ostream& progress, const cloudEnv& env);

// Claims the code every 3 s (on `clock`) until the backend hands out a token (one of white space
// only counts as none), a claim fails with a non-pending error ("pairClaim: ..."), the deadline
// passes or the context ends ("pairing interrupted; nothing was changed on the server").
base::Result<std::string> pollPairClaim(const base::Context& ctx, cloud::Client& client,
                                        const config::Config& cfg, const disk::Usage& usage,
                                        std::string_view code, base::Clock::TimePoint deadline,
                                        const base::Clock& clock);

// True for a backend error that means "not approved yet": its message, in lower case, contains
// "pair code", "not approved" or "pending".
bool isPairPending(const base::Error& err);

// runPair with its error written as "error: <text>" to `progress`; returns the exit code (0, 1).
int pairCommand(const base::Context& ctx, index::DB& db, config::Config& cfg, const pairOpts& opts,
                std::ostream& progress, const cloudEnv& env);

}  // namespace mirevo::cli
