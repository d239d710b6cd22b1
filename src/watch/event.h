#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace mirevo::watch {

// What a change backend reports: a path to look at again, or (Rescan) a root whose
// notifications were lost and must be rescanned in full.
struct Event {
  std::string Path;     // absolute path
  bool Rescan = false;  // events were lost; rescan the root of Path in full

  bool operator==(const Event&) const = default;
};

// How much of the roots a backend actually watches.
struct Coverage {
  std::string Backend{};                 // mechanism name, e.g. "inotify"
  std::string Mode{};                    // "full" or "partial"
  std::string Reason{};                  // why coverage is partial, with what the user can do
  std::int64_t WatchedDirs = 0;          // directories watched
  std::int64_t TotalDirs = 0;            // directories that exist under the roots
  std::int64_t Limit = 0;                // the system's limit on watches
  std::int64_t Budget = 0;               // watches the backend allows itself
  std::vector<std::string> Unwatched{};  // top-most unwatched branches (shortened list)
  std::int64_t UnwatchedCount = 0;       // total number of unwatched branches

  bool operator==(const Coverage&) const = default;
};

// JSON form: "backend" and "mode" always; every other member only when non-empty / non-zero.
void to_json(base::Json& j, const Coverage& c);

}  // namespace mirevo::watch
