#pragma once

// The report records: the JSON output of `scan`, `status` and `estimate`, and the watcher
// state stored under the "watch_status" key. ToJSON writes members in field order; fields
// marked "omit when empty" are left out when false, 0, empty, absent or an empty list; other
// lists are written as null when they have no elements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "index/db.h"

namespace mirevo::report {

// One root's scan.
struct ScanResult {
  std::string Root;
  std::string Status;  // "completed" or "aborted"
  std::int64_t FilesSeen = 0;
  std::int64_t BytesSeen = 0;
  std::int64_t Hashed = 0;
  std::int64_t Skipped = 0;
  std::int64_t MarkedMissing = 0;
  double ElapsedSecs = 0;
  std::vector<index::KindStat> ByKind;  // live files of the root after the scan
};

// One root in the status report.
struct RootStatus {
  std::string Path;
  std::int64_t LastScanAt = 0;  // start of the latest completed scan, 0 when none
  std::int64_t Missing = 0;
  std::vector<index::KindStat> ByKind;
  std::int64_t TotalFiles = 0;
  std::int64_t TotalBytes = 0;
};

struct DiskStatus {
  std::string Path;
  std::int64_t CapacityBytes = 0;
  std::int64_t FreeBytes = 0;
};

// Fit of the library on this machine, from the backend.
struct CloudFit {
  std::int64_t LibraryBytes = 0;
  std::int64_t RequiredBytes = 0;
  std::int64_t FreeBytes = 0;
  bool Fits = false;
};

// The last pull pass.
struct PullStatus {
  std::string Inbox;  // empty when no inbox is configured
  std::int64_t LastAt = 0;
  std::int64_t Downloaded = 0;
  std::int64_t HashMismatch = 0;
  std::int64_t SizeMismatch = 0;
  std::int64_t Failed = 0;
  std::int64_t Remaining = 0;
  bool Complete = false;
  bool DiskFull = false;
};

struct CloudStatus {
  bool Paired = false;
  std::string Server;
  std::string Project;  // omit when empty
  std::string Role;
  std::string DeviceID;
  std::string RunnerID;  // omit when empty
  std::int64_t LastHelloAt = 0;
  std::int64_t LocalDiarySeq = 0;
  std::int64_t ServerDiarySeq = 0;  // omit when empty
  std::int64_t PendingAdded = 0;
  std::int64_t PendingLost = 0;
  std::int64_t Announced = 0;
  std::optional<DiskStatus> Disk;
  bool Offline = false;
  std::string OfflineReason;  // omit when empty
  std::optional<CloudFit> Capacity;
  std::optional<PullStatus> Pull;
};

struct WatchRootError {
  std::string Root;
  std::string Error;

  bool operator==(const WatchRootError&) const = default;
};

struct WatchPaused {
  std::int64_t Pending = 0;
  std::int64_t Threshold = 0;
  std::int64_t At = 0;

  bool operator==(const WatchPaused&) const = default;
};

// The watcher's state as stored by `watch`. Every field but State, StartedAt, UpdatedAt,
// Backend and Mode is omitted when empty.
struct WatchStatus {
  std::string State;  // "running" or "stopped"
  std::int64_t PID = 0;
  std::int64_t StartedAt = 0;
  std::int64_t UpdatedAt = 0;
  std::string Backend;
  std::string Mode;  // "full" or "partial"
  std::string Reason;
  std::int64_t WatchedDirs = 0;
  std::int64_t TotalDirs = 0;
  std::int64_t Limit = 0;
  std::int64_t Budget = 0;
  std::vector<std::string> Unwatched;
  std::int64_t UnwatchedCount = 0;
  std::vector<WatchRootError> UnavailableRoots;
  std::int64_t LastBatchAt = 0;
  std::optional<WatchPaused> Paused;
  std::string CloudError;
  // Set by readers, never stored: "running" was stored but its process no longer holds the
  // watch lock. State then reads "stopped"; the text report says "not running".
  bool Gone = false;

  bool operator==(const WatchStatus&) const = default;
};

// The status report.
struct Status {
  std::vector<RootStatus> Roots;  // in root ID order
  std::int64_t TotalFiles = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t TotalMissing = 0;
  std::optional<CloudStatus> Cloud;
  std::optional<WatchStatus> Watch;
};

// The cloud footprint estimate.
struct Estimate {
  std::int64_t EligibleItems = 0;
  std::int64_t PerItemBytes = 0;
  std::int64_t CloudBytes = 0;
  std::int64_t LocalBytes = 0;
  double ReductionPercent = 0;
};

base::Json ToJSON(const index::KindStat& k);  // {"Kind", "Files", "Bytes"}
base::Json ToJSON(const ScanResult& r);
base::Json ToJSON(const RootStatus& r);
base::Json ToJSON(const DiskStatus& d);
base::Json ToJSON(const CloudFit& c);
base::Json ToJSON(const PullStatus& p);
base::Json ToJSON(const CloudStatus& c);
base::Json ToJSON(const WatchRootError& e);
base::Json ToJSON(const WatchPaused& p);
base::Json ToJSON(const WatchStatus& w);
base::Json ToJSON(const Status& s);
base::Json ToJSON(const Estimate& e);

// Reads a stored WatchStatus. Keys match exactly first, then without regard to case; unknown
// keys are ignored; a member of the wrong type is an error naming the key.
base::Result<WatchStatus> ParseWatchStatus(std::string_view text);

}  // namespace mirevo::report
