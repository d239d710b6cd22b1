#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "config/config.h"

namespace mirevo::cli {

// The device roles a configuration may name.
inline constexpr std::array<std::string_view, 3> Roles = {"vault", "processor", "both"};

// True when `role` is one of Roles, exactly.
bool ValidRole(std::string_view role);

// The options of initConfig, one for one from the init flags.
struct initOpts {
  std::string Name;
  std::string Role;
  std::string DataDir;
  std::int64_t Workers = 0;
  std::string Server;
  std::string Project;
};

// The configuration in effect after initConfig and whether this call created it.
struct initResult {
  config::Config cfg;
  bool created = false;
};

// Creates the configuration and the index unless a configuration exists (then returns it,
// created = false, without validating anything). Fails with "invalid role <quoted>" or
// "--workers must be >= 0" before writing anything; Server and Project come from the options,
// then MIREVO_SERVER / MIREVO_PROJECT of `env`, then defaults.json. The configuration is found
// through `env` and its lock waited for on `clock`. Load, save and index errors are returned.
base::Result<initResult> initConfig(const base::Context& ctx, const base::Env& env,
                                    const base::Clock& clock, const initOpts& opts);

}  // namespace mirevo::cli
