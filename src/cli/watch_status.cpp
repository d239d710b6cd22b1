#include "cli/watch_status.h"

#include "index/state_keys.h"
#include "lock/lock.h"

namespace mirevo::cli {

std::optional<report::WatchStatus> loadWatchStatus(const base::Context& ctx, index::DB& db) {
  auto text = db.State(ctx, index::kStateWatchStatus);
  if (!text || text->empty()) return std::nullopt;
  auto status = report::ParseWatchStatus(*text);
  if (!status) return std::nullopt;
  return std::move(*status);
}

void settleWatchState(report::WatchStatus& status, std::string_view data_dir) {
  if (status.State != "running") return;
  auto holder = lock::Holder(data_dir);
  if (!holder) return;
  if (holder->alive && holder->command == "watch" && holder->pid == status.PID) return;
  // The report keeps to the two documented states; Gone lets the text say why.
  status.State = "stopped";
  status.Gone = true;
}

}  // namespace mirevo::cli
