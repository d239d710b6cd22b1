#include "config/locations.h"

#include <cstdlib>

namespace mirevo::config {
namespace {

constexpr std::string_view kAppName = "mirevo-runner";

bool isWindows(std::string_view os) { return os == "windows"; }
bool isDarwin(std::string_view os) { return os == "darwin"; }

std::string lookup(const Host& host, std::string_view name) {
  return host.getenv ? host.getenv(name) : std::string();
}

base::Result<std::string> home(const Host& host) {
  std::string h = lookup(host, "HOME");
  if (h.empty()) return base::Fail("$HOME is not set");
  return h;
}

// `rel` under an XDG base directory: the variable's value when it holds an absolute path (the
// XDG rules say a relative one is to be ignored), else $HOME joined with `home_default`.
base::Result<std::string> xdgDir(const Host& host, std::string_view var, std::string_view home_default,
                                 std::string_view rel) {
  std::string base_dir = lookup(host, var);
  if (base_dir.empty() || base_dir.front() != '/') {
    auto h = home(host);
    if (!h) return h;
    base_dir = JoinFor(host.os, *h, home_default);
  }
  return JoinFor(host.os, base_dir, rel);
}

}  // namespace

std::string JoinFor(std::string_view os, std::string_view dir, std::string_view name) {
  const char sep = isWindows(os) ? '\\' : '/';
  std::string out(dir);
  const bool ends_with_sep = !out.empty() && (out.back() == sep || (isWindows(os) && out.back() == '/'));
  if (!out.empty() && !ends_with_sep) out += sep;
  out += name;
  return out;
}

std::string_view RunningOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

Host CurrentHost() {
  return Host{std::string(RunningOS()), [](std::string_view name) {
                const char* v = std::getenv(std::string(name).c_str());
                return v ? std::string(v) : std::string();
              }};
}

base::Result<std::string> Dir(const Host& host) {
  if (isWindows(host.os)) {
    std::string app_data = lookup(host, "AppData");
    if (app_data.empty()) return base::Fail("%AppData% is not set");
    return JoinFor(host.os, app_data, kAppName);
  }
  if (isDarwin(host.os)) {
    auto h = home(host);
    if (!h) return h;
    return JoinFor(host.os, *h, "Library/Application Support/mirevo-runner");
  }
  return xdgDir(host, "XDG_CONFIG_HOME", ".config", kAppName);
}

base::Result<std::string> Path(const Host& host) {
  auto d = Dir(host);
  if (!d) return d;
  return JoinFor(host.os, *d, "config.json");
}

base::Result<std::string> DefaultDataDir(const Host& host) {
  if (isWindows(host.os)) {
    std::string base_dir = lookup(host, "LocalAppData");
    if (base_dir.empty()) base_dir = lookup(host, "AppData");
    if (base_dir.empty()) return base::Fail("%LocalAppData% is not set");
    return JoinFor(host.os, base_dir, kAppName);
  }
  if (isDarwin(host.os)) return Dir(host);
  return xdgDir(host, "XDG_DATA_HOME", ".local/share", kAppName);
}

base::Result<std::string> LogDir(const Host& host) {
  if (isWindows(host.os)) {
    std::string local = lookup(host, "LocalAppData");
    if (local.empty()) return base::Fail("%LocalAppData% is not set");
    return JoinFor(host.os, JoinFor(host.os, local, kAppName), "logs");
  }
  if (isDarwin(host.os)) {
    auto h = home(host);
    if (!h) return h;
    return JoinFor(host.os, *h, "Library/Logs/mirevo-runner");
  }
  return xdgDir(host, "XDG_STATE_HOME", ".local/state", "mirevo-runner/logs");
}

base::Result<std::string> TokenPath(const Host& host) {
  auto d = Dir(host);
  if (!d) return d;
  return JoinFor(host.os, *d, "runner.token");
}

base::Result<std::string> Dir() { return Dir(CurrentHost()); }
base::Result<std::string> Path() { return Path(CurrentHost()); }
base::Result<std::string> DefaultDataDir() { return DefaultDataDir(CurrentHost()); }
base::Result<std::string> LogDir() { return LogDir(CurrentHost()); }
base::Result<std::string> TokenPath() { return TokenPath(CurrentHost()); }

}  // namespace mirevo::config
