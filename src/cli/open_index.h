#pragma once

#include <memory>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "config/config.h"
#include "index/db.h"

namespace mirevo::cli {

// An open index with the configuration it was found through. The index closes when this
// object is destroyed.
struct OpenedIndex {
  std::unique_ptr<index::DB> db;
  config::Config cfg;
};

// Loads the configuration found through `env` (LoadOrDie: "not initialized ..." reaches the
// caller unchanged) and opens the index in its DataDir. For every command that reads or edits
// the index.
base::Result<OpenedIndex> openIndex(const base::Context& ctx, const base::Env& env);

}  // namespace mirevo::cli
