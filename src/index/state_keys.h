#pragma once

// The keys of the sync_state table. Integer values are stored as decimal text.

#include <string_view>

namespace mirevo::index {

// Runner identity returned by hello; written only when non-empty.
inline constexpr std::string_view kStateRunnerID = "runner_id";
// Unix nanoseconds of the last successful hello.
inline constexpr std::string_view kStateLastHelloNs = "last_hello_ns";
// The backend's diary sequence reported by the last hello.
inline constexpr std::string_view kStateServerSeq = "server_seq";
// Push channel named by the last hello; written only when non-empty.
inline constexpr std::string_view kStateChannel = "channel";
// Highest diary sequence stored locally and acknowledged; only grows.
inline constexpr std::string_view kStateDiaryCursor = "diary_cursor";

// Written together, in this order, when a pull pass ends.
inline constexpr std::string_view kStatePullLastNs = "pull_last_ns";
inline constexpr std::string_view kStatePullLastDownloaded = "pull_last_downloaded";
inline constexpr std::string_view kStatePullLastHashMismatch = "pull_last_hash_mismatch";
inline constexpr std::string_view kStatePullLastSizeMismatch = "pull_last_size_mismatch";
inline constexpr std::string_view kStatePullLastFailed = "pull_last_failed";
inline constexpr std::string_view kStatePullRemaining = "pull_remaining";
inline constexpr std::string_view kStatePullLastComplete = "pull_last_complete";  // only "1" counts
inline constexpr std::string_view kStatePullLastDiskFull =
    "pull_last_disk_full";  // only "1" counts

// JSON text of the watcher's WatchStatus record.
inline constexpr std::string_view kStateWatchStatus = "watch_status";

}  // namespace mirevo::index
