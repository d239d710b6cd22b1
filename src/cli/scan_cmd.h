#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "cli/io.h"
#include "config/config.h"
#include "index/db.h"

namespace mirevo::cli {

// The hashing workers for a scan: the --workers value when above 0, else the configuration's
// when above 0, else the scanner's default.
int effectiveWorkers(std::int64_t flag_workers, const config::Config& cfg);

// Scans `roots` in order, each with effectiveWorkers(flag_workers, cfg) workers. Text mode
// prints each root's report as it finishes, with progress lines on io.err; JSON mode prints,
// after all roots, one object for a single root or an array for several. A root's error is
// written as a line of its own to io.out and does not stop the following roots; once `ctx` is
// cancelled no further root is started.
// Returns 0 when no root reported an error, else 1. The caller holds the runner lock.
int runScan(const base::Context& ctx, index::DB& db, const config::Config& cfg,
            const std::vector<index::Root>& roots, std::int64_t flag_workers, bool as_json, Io& io);

}  // namespace mirevo::cli
