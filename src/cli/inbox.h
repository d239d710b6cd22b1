#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "config/config.h"
#include "index/db.h"

namespace mirevo::cli {

// Printed whenever an inbox is set (and shown by the setup page).
extern const std::string_view kInboxWarning;

// "~" alone becomes the home directory of `env`, "~/x" and "~\x" the home directory joined
// with x; any other path is returned unchanged. "" fails with "inbox path is empty"; a
// home-directory failure is returned as is.
base::Result<std::string> expandInboxPath(std::string_view path, const base::Env& env);

// Makes `path` the inbox: expands and absolutizes it, creates it (0755), resolves it, refuses
// an inbox that would contain a root ("inbox <inbox> contains existing root <root>"),
// registers it with addRoot unless a root already covers it, then stores it as the inbox of
// the saved configuration (config::Update, so other settings saved meanwhile are kept), sets
// `cfg` to what is now stored and writes "inbox: <path>\n<warning>\n" to `out`. The
// configuration is saved only once the inbox is registered or covered. Paths and the
// configuration follow `env`; the root's time and the configuration lock's wait, `clock`.
base::Status setInbox(const base::Context& ctx, const base::Env& env, const base::Clock& clock,
                      index::DB& db, config::Config& cfg, std::string_view path, std::ostream& out);

}  // namespace mirevo::cli
