/*
 * Finds the defaults file that belongs to an executable by building a short list of candidate
 * paths from the executable's own path and taking the first that parses. Failures on the way are
 * not reported: they lead to the next candidate or to empty defaults.
 */
#include "config/defaults.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/json.h"
#include "config/defaults_internal.h"
#include "config/file_io.h"
#include "config/json_fields.h"
#include "config/locations.h"
#include "config/system.h"

namespace mirevo::config {
namespace {

// The directory of `path` under the separator rules of `os`, like a Go filepath.Dir without
// the cleaning: "." when there is no separator.
std::string dirOf(std::string_view path, std::string_view os) {
  const auto pos = os == "windows" ? path.find_last_of("\\/") : path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  // Drops a run of separators but keeps a root: "/usr//bin" gives "/usr", and "/app" gives "/".
  auto end = pos;
  while (end > 0 && (path[end - 1] == '/' || (os == "windows" && path[end - 1] == '\\'))) --end;
  if (end == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, end));
}

std::optional<Defaults> readCandidate(const std::string& path) {
  auto text = readRegularFile(path);
  if (!text) return std::nullopt;
  auto j = base::ParseJSON(*text);
  if (!j || !requireObject(*j)) return std::nullopt;
  Defaults d;
  // A missing key stays empty, but one of the wrong type rejects the whole candidate.
  if (!readString(*j, "server", d.Server) || !readString(*j, "project", d.Project) ||
      !readString(*j, "web_url", d.WebURL)) {
    return std::nullopt;
  }
  return d;
}

}  // namespace

Defaults loadDefaultsFrom(std::string_view executable, std::string_view os) {
  const std::string exe_dir = dirOf(executable, os);
  std::vector<std::string> candidates{JoinFor(os, exe_dir, "defaults.json")};
  std::string slashed(executable);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // For "/A.app/Contents/MacOS/run" this adds "/A.app/Contents/Resources/defaults.json", tried
  // second.
  if (os == "darwin" && slashed.find(".app/Contents/MacOS/") != std::string::npos) {
    candidates.push_back(
        JoinFor(os, JoinFor(os, dirOf(exe_dir, os), "Resources"), "defaults.json"));
  }
  for (const auto& c : candidates) {
    if (auto d = readCandidate(c)) return *d;
  }
  return {};
}

Defaults LoadDefaults() {
  auto exe = ExecutablePath();
  if (!exe) return {};
  return loadDefaultsFrom(*exe, base::RunningOS());
}

}  // namespace mirevo::config
