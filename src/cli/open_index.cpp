/*
 * Loads the configuration first, because its DataDir says where the index lies; a failure at
 * either step is returned to the caller.
 */
#include "cli/open_index.h"

#include "base/fs_path.h"

namespace mirevo::cli {

base::Result<OpenedIndex> openIndex(const base::Context& ctx, const base::Env& env) {
  auto cfg = config::LoadOrDie(env);
  if (!cfg) return base::Fail(cfg.error());
  auto db = index::Open(ctx, base::PathFromUTF8(cfg->DataDir));
  if (!db) return base::Fail(db.error());
  return OpenedIndex{std::move(*db), std::move(*cfg)};
}

}  // namespace mirevo::cli
