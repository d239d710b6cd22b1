#include "config/locations.h"

#include "base/quote.h"

namespace mirevo::config {
namespace {

constexpr std::string_view kAppName = "mirevo-runner";

bool isWindows(std::string_view os) { return os == "windows"; }
bool isDarwin(std::string_view os) { return os == "darwin"; }

// $HOME, which every location below it hangs off. A relative one would move them all with
// the working directory: the configuration that `init` wrote would be missing from the next
// folder, and the data directory stored in it would be relative.
base::Result<std::string> homeDir(const base::Env& env) {
  auto h = base::HomeDir(env);
  if (!h) return h;
  if (h->front() != '/') {
    return base::Fail(base::Errorf("$HOME is not an absolute path ({})", base::Quote(*h)));
  }
  return h;
}

// `rel` under an XDG base directory: the variable's value when it holds an absolute path (the
// XDG rules say a relative one is to be ignored), else $HOME joined with `home_default`.
base::Result<std::string> xdgDir(const base::Env& env, std::string_view var,
                                 std::string_view home_default, std::string_view rel) {
  std::string base_dir = env.Get(var);
  if (base_dir.empty() || base_dir.front() != '/') {
    auto h = homeDir(env);
    if (!h) return h;
    base_dir = JoinFor(env.OS(), *h, home_default);
  }
  return JoinFor(env.OS(), base_dir, rel);
}

}  // namespace

std::string JoinFor(std::string_view os, std::string_view dir, std::string_view name) {
  const char sep = isWindows(os) ? '\\' : '/';
  std::string out(dir);
  const bool ends_with_sep =
      !out.empty() && (out.back() == sep || (isWindows(os) && out.back() == '/'));
  if (!out.empty() && !ends_with_sep) out += sep;
  out += name;
  return out;
}

base::Result<std::string> Dir(const base::Env& env) {
  if (isWindows(env.OS())) {
    std::string app_data = env.Get("AppData");
    if (app_data.empty()) return base::Fail("%AppData% is not set");
    return JoinFor(env.OS(), app_data, kAppName);
  }
  if (isDarwin(env.OS())) {
    auto h = homeDir(env);
    if (!h) return h;
    return JoinFor(env.OS(), *h, "Library/Application Support/mirevo-runner");
  }
  return xdgDir(env, "XDG_CONFIG_HOME", ".config", kAppName);
}

base::Result<std::string> Path(const base::Env& env) {
  auto d = Dir(env);
  if (!d) return d;
  return JoinFor(env.OS(), *d, "config.json");
}

base::Result<std::string> DefaultDataDir(const base::Env& env) {
  if (isWindows(env.OS())) {
    std::string base_dir = env.Get("LocalAppData");
    if (base_dir.empty()) base_dir = env.Get("AppData");
    if (base_dir.empty()) return base::Fail("%LocalAppData% is not set");
    return JoinFor(env.OS(), base_dir, kAppName);
  }
  if (isDarwin(env.OS())) return Dir(env);
  return xdgDir(env, "XDG_DATA_HOME", ".local/share", kAppName);
}

base::Result<std::string> LogDir(const base::Env& env) {
  if (isWindows(env.OS())) {
    std::string local = env.Get("LocalAppData");
    if (local.empty()) return base::Fail("%LocalAppData% is not set");
    return JoinFor(env.OS(), JoinFor(env.OS(), local, kAppName), "logs");
  }
  if (isDarwin(env.OS())) {
    auto h = homeDir(env);
    if (!h) return h;
    return JoinFor(env.OS(), *h, "Library/Logs/mirevo-runner");
  }
  return xdgDir(env, "XDG_STATE_HOME", ".local/state", "mirevo-runner/logs");
}

base::Result<std::string> TokenPath(const base::Env& env) {
  auto d = Dir(env);
  if (!d) return d;
  return JoinFor(env.OS(), *d, "runner.token");
}

}  // namespace mirevo::config
