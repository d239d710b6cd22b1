/*
 * Turns a coverage report into a fresh JSON object, replacing whatever the target held, so a
 * missing count means zero and a missing list or reason means empty.
 */
#include "watch/event.h"

namespace mirevo::watch {

void to_json(base::Json& j, const Coverage& c) {
  j = base::Json::object();
  j["backend"] = c.Backend;
  j["mode"] = c.Mode;
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  if (c.WatchedDirs != 0) j["watched_dirs"] = c.WatchedDirs;
  if (c.TotalDirs != 0) j["total_dirs"] = c.TotalDirs;
  if (c.Limit != 0) j["limit"] = c.Limit;
  if (c.Budget != 0) j["budget"] = c.Budget;
  if (!c.Unwatched.empty()) j["unwatched"] = c.Unwatched;
  if (c.UnwatchedCount != 0) j["unwatched_count"] = c.UnwatchedCount;
}

}  // namespace mirevo::watch
