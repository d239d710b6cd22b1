#pragma once

// The watcher's state as `watch` stores it in the index, for the readers of that state.

#include <optional>

#include "base/context.h"
#include "index/db.h"
#include "report/records.h"

namespace mirevo::cli {

// The stored WatchStatus (the "watch_status" key). None when the key cannot be read, is absent
// or empty, or does not hold a WatchStatus: a reader then simply has no watcher state to show.
std::optional<report::WatchStatus> loadWatchStatus(const base::Context& ctx, index::DB& db);

}  // namespace mirevo::cli
