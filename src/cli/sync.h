#pragma once

// The `sync` command's pieces that other cloud commands and `status` share: the report, the
// messages for a lost credential and a paused announce, and the cloud section of `status`.

#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/pair.h"
#include "cloudsync/syncer.h"
#include "config/config.h"
#include "index/db.h"
#include "report/records.h"

namespace mirevo::cli {

// Writes the result of a full pass: its JSON (two-space indent) when `as_json`, else the text
// report. Returns the JSON writer's error; text write errors are not reported.
base::Status printSync(std::ostream& out, const cloudsync::Result& res, bool as_json);

// "error: this machine is no longer linked to the account (<err>)" and the advice to pair again.
std::string lostCredentialMessage(const base::Error& err);
// The explanation of a paused announce; `command` ("sync", "pull") is named in its last line.
std::string pausedMessage(const cloudsync::Paused& p, std::string_view command);

// The local part of the cloud status: the caller's paired flag and resolved endpoint, the
// configuration's role, device and inbox, and what the index stores (link state, announce
// counts, last pull). Index read errors leave a field at zero; Disk stays absent when the
// volume cannot be measured.
report::CloudStatus buildCloudStatus(const base::Context& ctx, index::DB& db,
                                     const config::Config& cfg, std::string_view server,
                                     std::string_view project, bool paired, const cloudEnv& env);

// The live check: hello within 5 s (reply, dial and the whole check), with the disk values of
// `status.Disk`. Success fills ServerDiarySeq, RunnerID, LastHelloAt and Capacity (and hello
// stores its link state); failure sets Offline with the error text, or the advice to pair again
// when the credential is gone. Without a token or project: Offline, "not paired".
void refreshCloudStatus(const base::Context& ctx, index::DB& db, const config::Config& cfg,
                        report::CloudStatus& status, std::string_view token, const cloudEnv& env);

}  // namespace mirevo::cli
