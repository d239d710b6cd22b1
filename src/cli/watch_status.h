#pragma once

// The watcher's state as `watch` stores it in the index, for the readers of that state.

#include <optional>
#include <string_view>

#include "base/context.h"
#include "index/db.h"
#include "report/records.h"

namespace mirevo::cli {

// The stored WatchStatus (the "watch_status" key). None when the key cannot be read, is absent
// or empty, or does not hold a WatchStatus: a reader then simply has no watcher state to show.
std::optional<report::WatchStatus> loadWatchStatus(const base::Context& ctx, index::DB& db);

// The state a reader shows: a stored "running" whose process no longer holds the watch lock of
// `data_dir` (it was killed, or the machine went down) becomes "stopped" with Gone set, since
// nothing would ever store "stopped" for it. A lock that cannot be read leaves the stored state.
void settleWatchState(report::WatchStatus& status, std::string_view data_dir);

}  // namespace mirevo::cli
