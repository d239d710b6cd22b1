#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace mirevo::config {

// Each location follows the rules of env.OS() with the variables of `env`, so every system's
// rules can be tested anywhere. Outside Windows a relative XDG variable is ignored, and a
// $HOME that is needed but relative fails with "$HOME is not an absolute path (\"<value>\")".

// The configuration directory (config.json, runner.token, tray.json).
// Windows: %AppData%\mirevo-runner, else "%AppData% is not set".
// macOS: ~/Library/Application Support/mirevo-runner.
// Others: $XDG_CONFIG_HOME/mirevo-runner, else $HOME/.config/mirevo-runner, else "$HOME is not
// set".
base::Result<std::string> Dir(const base::Env& env);

// Dir() joined with "config.json"; fails as Dir() does.
base::Result<std::string> Path(const base::Env& env);

// The default data directory (index.db, runner.lock); the one in use is Config::DataDir.
// Windows: %LocalAppData%\mirevo-runner, or %AppData%\mirevo-runner when LocalAppData is empty,
// else "%LocalAppData% is not set". macOS: as Dir(). Others: $XDG_DATA_HOME/mirevo-runner, else
// $HOME/.local/share/mirevo-runner, else "$HOME is not set".
base::Result<std::string> DefaultDataDir(const base::Env& env);

// The log directory (runner.log). Windows: %LocalAppData%\mirevo-runner\logs with no fallback,
// else "%LocalAppData% is not set". macOS: ~/Library/Logs/mirevo-runner. Others:
// $XDG_STATE_HOME/mirevo-runner/logs, else $HOME/.local/state/mirevo-runner/logs.
base::Result<std::string> LogDir(const base::Env& env);

// Dir() joined with "runner.token"; fails as Dir() does.
base::Result<std::string> TokenPath(const base::Env& env);

// Joins path elements with the separator of `os` ("\" on Windows, "/" elsewhere), without
// doubling a separator that `dir` already ends with.
std::string JoinFor(std::string_view os, std::string_view dir, std::string_view name);

}  // namespace mirevo::config
