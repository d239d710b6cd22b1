#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mirevo::config {

// The value of an environment variable, empty when it is unset.
using Getenv = std::function<std::string(std::string_view name)>;

// The system the location rules are applied for ("windows", "darwin", "linux", ...) and how
// to read its environment. Passing one in lets every system's rules be tested anywhere.
struct Host {
  std::string os;
  Getenv getenv;
};

// Go-style name of the system this program was built for: "windows", "darwin" or "linux".
std::string_view RunningOS();

// The running system with the process environment.
Host CurrentHost();

// The configuration directory (config.json, runner.token, tray.json).
// Windows: %AppData%\mirevo-runner, else "%AppData% is not set".
// macOS: ~/Library/Application Support/mirevo-runner.
// Others: $XDG_CONFIG_HOME/mirevo-runner, else $HOME/.config/mirevo-runner, else "$HOME is not set".
base::Result<std::string> Dir(const Host& host);
base::Result<std::string> Dir();

// Dir() joined with "config.json"; fails as Dir() does.
base::Result<std::string> Path(const Host& host);
base::Result<std::string> Path();

// The default data directory (index.db, runner.lock); the one in use is Config::DataDir.
// Windows: %LocalAppData%\mirevo-runner, or %AppData%\mirevo-runner when LocalAppData is empty,
// else "%LocalAppData% is not set". macOS: as Dir(). Others: $XDG_DATA_HOME/mirevo-runner, else
// $HOME/.local/share/mirevo-runner, else "$HOME is not set".
base::Result<std::string> DefaultDataDir(const Host& host);
base::Result<std::string> DefaultDataDir();

// The log directory (runner.log). Windows: %LocalAppData%\mirevo-runner\logs with no fallback,
// else "%LocalAppData% is not set". macOS: ~/Library/Logs/mirevo-runner. Others:
// $XDG_STATE_HOME/mirevo-runner/logs, else $HOME/.local/state/mirevo-runner/logs.
base::Result<std::string> LogDir(const Host& host);
base::Result<std::string> LogDir();

// Dir() joined with "runner.token"; fails as Dir() does.
base::Result<std::string> TokenPath(const Host& host);
base::Result<std::string> TokenPath();

// Joins path elements with the separator of `os` ("\" on Windows, "/" elsewhere), without
// doubling a separator that `dir` already ends with.
std::string JoinFor(std::string_view os, std::string_view dir, std::string_view name);

}  // namespace mirevo::config
