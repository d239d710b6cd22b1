#pragma once

// The folder scanner: walks one root completely and brings the index in line with what is on
// disk. Regular files are recorded with size, modification time, SHA-256 and kind; a file
// whose size and whole-second modification time match its row is trusted without hashing;
// rows the walk did not meet are marked missing at the end, but only when the scan is sure it
// saw the whole root.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/db.h"

namespace mirevo::scan {

struct Options {
  int Workers = 0;     // hashing tasks; below 1 means DefaultWorkers()
  bool Quiet = false;  // no progress lines on standard error
};

// The outcome of one scan.
struct Result {
  std::string Root;
  std::int64_t RootID = 0;
  std::string Status;  // "completed" or "aborted"
  std::int64_t FilesSeen = 0;   // regular files met by the walk
  std::int64_t BytesSeen = 0;   // their total size
  std::int64_t Hashed = 0;      // files sent for hashing
  std::int64_t Skipped = 0;     // files trusted as unchanged
  std::int64_t MarkedMissing = 0;
  std::chrono::nanoseconds Elapsed{};
  std::vector<index::KindStat> ByKind;  // the root's live files after the scan; empty if unread
  std::optional<base::Error> Err;       // why the scan aborted, or a failure to record it
};

// Scans `root` into `db`. Always returns a result; errors are in Result::Err. Progress lines
// and warnings go to standard error. Cancelling `ctx` aborts the scan without marking
// anything missing. Blocks until the scan's tasks have ended.
Result Run(const base::Context& ctx, index::DB& db, const index::Root& root, const Options& opt);

// SHA-256 of the whole file as 64 lower-case hexadecimal digits, read in chunks of buf.size()
// through the caller's reusable buffer. Open and read errors are returned unchanged.
base::Result<std::string> HashFile(const std::string& path, std::span<std::byte> buf);

// Success when `path` exists, is a directory and can be listed (an empty one included).
// Errors: the status error unchanged, "not a directory", or the listing error.
base::Status CheckRoot(const std::string& path);

// True for directory names that are never entered: ".git", "node_modules", "@eaDir",
// ".Trash", "$RECYCLE.BIN", "#recycle", ".Trashes". Exact, case-sensitive.
bool SkipDir(std::string_view name);
// True for file names that are never indexed: ".DS_Store", "Thumbs.db", "desktop.ini".
bool SkipFile(std::string_view name);

// Half the logical processors available to the process at start, at least 1.
int DefaultWorkers();

}  // namespace mirevo::scan
