#pragma once

// The `sync` command's pieces that `pull` and `status` share: the flags and the link to the
// backend of a one-shot cloud command, the reports, the messages for a lost credential and a
// paused announce, and the cloud section of `status`.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/log_sink.h"
#include "cli/interrupt.h"
#include "cli/io.h"
#include "cli/pair.h"
#include "cloud/client.h"
#include "cloud/operations.h"
#include "cloudsync/syncer.h"
#include "config/config.h"
#include "disk/disk.h"
#include "index/db.h"
#include "report/records.h"

namespace mirevo::cli {

// The flags of `sync` and `pull`.
struct cloudFlags {
  bool json = false;
  std::string server, project;
};
// Registers --json, --server and --project into `flags`, storing into `f`.
void addCloudFlags(base::FlagSet& flags, cloudFlags& f);

// What `sync` and `pull` hold while they talk to the backend: the interrupt scope (Ctrl+C
// cancels ctx()), the measured volume, the client (closed at destruction) and its session.
struct cloudLink {
  cloudLink() = default;
  cloudLink(const cloudLink&) = delete;
  cloudLink& operator=(const cloudLink&) = delete;
  ~cloudLink();

  const base::Context& ctx() const { return interrupt->ctx(); }

  // Made by openCloudLink unless the command made it earlier: sync and pull make it before they
  // take the runner lock, so an interrupt never ends the process while it holds the lock.
  std::optional<InterruptScope> interrupt;
  disk::Usage usage;
  std::unique_ptr<cloud::Client> client;
  std::optional<cloud::Session> session;
};

// Prepares `link` for a cloud command (sync, pull, serve): resolves server and
// project (ErrNoProject without one), loads the token ("not paired: run `mirevo-runner pair
// --project <p>` first" without one), makes Ctrl+C cancel the link's context (unless the command
// did already), measures the volume ("measuring disk: <cause>"), ensures the configuration's
// session identity and builds the client. The caller prints a failure as
// "error: <text>".
base::Status openCloudLink(Io& io, index::DB& db, config::Config& cfg, std::string_view server,
                           std::string_view project, cloudLink& link);

// The Syncer of `sync` and `pull`: the link's session (null when the link has none yet: the
// caller then sets one) and volume, the configuration's role and
// inbox, the runner's version, pull defaults; progress lines to `progress` (null: none).
cloudsync::Syncer linkSyncer(index::DB& db, const config::Config& cfg, cloudLink& link,
                             const base::Clock& clock, base::LogSink* progress);

// The message for a failed pass: the lost-credential message when the backend no longer knows
// the token, else "error: <text>\n".
std::string passErrorMessage(const base::Error& err);

// Writes the result of a full pass: its JSON (two-space indent) when `as_json`, else the text
// report. Returns the JSON writer's error; text write errors are not reported.
base::Status printSync(std::ostream& out, const cloudsync::Result& res, bool as_json);

// "error: this machine is no longer linked to the account (<err>)" and the advice to pair again.
std::string lostCredentialMessage(const base::Error& err);
// Writes a pull pass's summary: its JSON (two-space indent) when `as_json`, else the text
// report. Returns the JSON writer's error; text write errors are not reported.
base::Status printPull(std::ostream& out, const cloudsync::PullSummary& sum, bool as_json);
// The explanation of a paused announce; `command` ("sync", "pull") is named in its last line.
std::string pausedMessage(const cloudsync::Paused& p, std::string_view command);

// The most of a backend's error text that the watcher's status keeps and `status` shows.
inline constexpr std::size_t kMaxShownErrorBytes = 4 << 10;

// An error text from the backend, already redacted, as the status stores and shows it: one
// line (base::OneLine), so that it can neither steer the terminal nor forge a line of the
// report, and at most kMaxShownErrorBytes of it (cut at a character boundary) followed by
// " … (N bytes cut)". Never fails.
std::string shownError(std::string_view redacted);

// The local part of the cloud status: the caller's paired flag and resolved endpoint, the
// configuration's role, device and inbox, and what the index stores (link state, announce
// counts, last pull). Index read errors leave a field at zero; Disk stays absent when the
// volume cannot be measured.
report::CloudStatus buildCloudStatus(const base::Context& ctx, index::DB& db,
                                     const config::Config& cfg, std::string_view server,
                                     std::string_view project, bool paired, const cloudEnv& env);

// The live check: hello within 5 s (reply, dial and the whole check), with the disk values of
// `status.Disk`. Success fills ServerDiarySeq, RunnerID, LastHelloAt and Capacity (and hello
// stores its link state); failure sets Offline with the error text (`token` and signed query
// strings redacted, made shownError()), or the advice to pair again
// when the credential is gone. Without a token or project: Offline, "not paired".
void refreshCloudStatus(const base::Context& ctx, index::DB& db, const config::Config& cfg,
                        report::CloudStatus& status, std::string_view token, const cloudEnv& env);

}  // namespace mirevo::cli
