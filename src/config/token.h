#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"

namespace mirevo::config {

// The runner token from runner.token (found through the locations of `env`), trimmed of
// surrounding white space. A missing file gives the empty token ("not paired"); other read
// errors are returned. The token is a secret: callers never print it.
base::Result<std::string> LoadToken(const base::Env& env);

// Replaces runner.token atomically and durably with `token` + "\n" (directory 0700, file
// 0600): written to runner.token.tmp with bits 0600, flushed, renamed over, directory flushed,
// under the configuration lock, waited for on `clock`. On failure the .tmp is removed and
// runner.token is untouched.
base::Status SaveToken(const base::Env& env, const base::Clock& clock, std::string_view token);

}  // namespace mirevo::config
