#include "cli/watch_status.h"

#include "index/state_keys.h"

namespace mirevo::cli {

std::optional<report::WatchStatus> loadWatchStatus(const base::Context& ctx, index::DB& db) {
  auto text = db.State(ctx, index::kStateWatchStatus);
  if (!text || text->empty()) return std::nullopt;
  auto status = report::ParseWatchStatus(*text);
  if (!status) return std::nullopt;
  return std::move(*status);
}

}  // namespace mirevo::cli
