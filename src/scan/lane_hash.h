#pragma once

// Hashing several files at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "scan/platform.h"
#include "scan/scan.h"
#include "scan/sha256_lanes.h"

namespace mirevo::scan {

// A file to hash in one of the lanes.
struct LaneFile {
  // Opens the file (called once, when its hashing starts).
  std::move_only_function<base::Result<InputFile>()> open;
  Seen seen;
  // Reads from the open file in place of InputFile::Read when set (tests cut reads short).
  std::move_only_function<base::Result<std::size_t>(InputFile&, std::span<std::byte>)> read;
  // Called after each read with the bytes read so far; may be empty.
  std::move_only_function<void(std::int64_t)> after_read;
  // Receives the outcome, once: the digest as 64 lower-case hexadecimal digits or the error.
  std::move_only_function<void(base::Result<std::string>)> finished;
};

// Hashes the files that `next` gives (nothing when there are no more for now; it is asked
// again whenever a lane is idle, between reads), several at a time: the blocks the lanes of a
// Sha256Lanes have in hand are compressed together, and a lane whose file ended takes the next
// file at once. Each file is checked and read like hashOpened does it (the same checks before
// and after, at most the size seen, the same errors), each lane reading into its own part of
// `buf`. Returns once every lane is idle and `next` gives nothing. When `ctx` ends, the files
// in progress finish with its error and no other file is taken. `together` as for
// Sha256Lanes.
void HashInLanes(const base::Context& ctx, std::span<std::byte> buf,
                 const std::function<std::optional<LaneFile>()>& next,
                 bool together = Sha256Lanes::Together());

}  // namespace mirevo::scan
