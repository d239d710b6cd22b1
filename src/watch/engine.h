#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "index/db.h"
#include "mounts/mounts.h"
#include "scan/scan.h"
#include "watch/backend.h"
#include "watch/delta.h"
#include "watch/event.h"
#include "watch/stat.h"

namespace mirevo::watch {

using TimePoint = base::Clock::TimePoint;
using Duration = base::Clock::Duration;

// "volume below the root is not mounted; nothing below it is marked missing": the health
// report's text for a mount point below a root whose volume is gone.
const base::Error& errVolumeNotMounted();

// Engine settings; a field left at its zero value (or 0 / negative where noted) takes the
// default when the engine is created.
struct Options {
  Duration Debounce{};     // quiet period that closes a batch; 3 s when <= 0
  Duration MaxWait{};      // longest a stream of events delays a batch; 30 s when <= 0, >= Debounce
  Duration RescanEvery{};  // safety-net full rescan; 7 days when exactly 0, never when negative
  Duration RootRecheck{};  // how often an unavailable root is examined again; 60 s when <= 0
  int MaxHolds = 0;        // steps a disappearance may be held back; 3 when <= 0
  int Workers = 0;         // hashing workers; half the processors (at least 1) when <= 0
  const base::Clock* Clock = nullptr;  // required: every engine time stamp and deadline
  // Hashes one file, if it is still what was seen, with the caller's buffer, giving up with
  // the context's error once the step's context has ended; the scanner's HashFile by default.
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& path,
                                          const scan::Seen& seen, std::span<std::byte> buf)>
      Hash{};
  // Full scan of one root; the scanner's Run with Workers and Quiet by default.
  std::function<scan::Result(const base::Context&, index::DB&, const index::Root&)> Scan{};
  watch::Hooks* Hooks = nullptr;  // backend callbacks, or none (not owned)
  base::LogSink* Log = nullptr;   // receives "watch: ..." lines, or none (not owned)
  // The configured inbox folder (absolute), or empty: download part files are never recorded
  // (scan::PartFiles).
  std::string Inbox{};
};

// Keeps the index current between full scans. Collects changed paths as pending entries,
// settles each once two observations one step apart agree, infers moves, hashes new content
// and commits every step in one transaction. Guards the roots: a root that is missing,
// replaced or suspiciously empty is marked unavailable and nothing under it is marked
// missing until it passes its check again, when it is rescanned in full.
//
// Not thread-safe: every call comes from the one task that owns the engine (the watch loop).
class Engine {
 public:
  // Builds the engine over `roots` (in that order). Fails when opt.Clock is missing or the
  // index cannot say when a root was last scanned. `db` must outlive the engine.
  static base::Result<std::unique_ptr<Engine>> New(const base::Context& ctx, index::DB& db,
                                                   const std::vector<index::Root>& roots,
                                                   Options opt);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Records a changed path (or, for a root's own path, a root check; with Rescan a full
  // rescan) and opens the batch window. Paths under no root or under a skipped name are
  // ignored and open no window.
  void Notify(const Event& ev);
  // How long until a step is owed (zero or less: owed now); nullopt when nothing is owed.
  // Batch windows and root rechecks are measured on the clock's monotonic reading, so a wall
  // clock set back or forward neither holds them up nor hurries them; only the periodic full
  // rescan follows the wall clock, since the last scan's time is stored.
  std::optional<Duration> UntilDeadline() const;
  // The next moment a step is owed, by the wall clock now; nullopt when nothing is owed.
  std::optional<TimePoint> NextDeadline() const;
  // True when a deadline exists and has been reached.
  bool Due() const;
  // Runs one step and fills `delta` (cleared first). On error `delta` holds what the step
  // did before it failed, and every entry not committed is still pending.
  base::Status Step(const base::Context& ctx, Delta& delta);
  // Number of pending entries.
  std::size_t Pending() const;
  // For the root whose path is exactly `root`: owes it a full rescan and opens the window.
  void RequestScan(std::string_view root);
  // For the root whose path is exactly `root`: marks it unavailable with `err`.
  void MarkUnavailable(std::string_view root, const base::Error& err);
  // One RootError per unavailable root, in root order; after an available root, one per
  // volume mounted below it that is not mounted now (the mount point's path,
  // errVolumeNotMounted).
  std::vector<RootError> RootHealth() const;

  // Steps run so far.
  std::int64_t Steps() const { return steps_; }
  // Files hashed by steps so far, failures included.
  std::int64_t Hashes() const { return hashes_; }

 private:
  // One registered root and its health.
  struct rootState {
    index::Root root;
    bool healthy = true;
    std::string err;             // text of the last health error
    std::optional<fileID> info;  // identity of the root directory at the last good check
    bool need_scan = false;      // a full rescan is owed
    bool check = true;           // the root must be checked at the next step
    TimePoint last_scan{};       // last completed full scan; zero when unknown
    Duration last_check{};       // last failed check (monotonic reading)
    // Volumes mounted below the root; what lies below one that is not mounted now is left
    // alone. Created with the root (a pointer, so rootState stays movable).
    std::unique_ptr<mounts::Tracker> mounts;
    Duration mounts_checked{};  // last look at the mount table (monotonic reading)
  };

  // One observation of a path, symbolic links not followed.
  struct obs {
    bool exists = false;
    bool regular = false;
    bool dir = false;
    std::int64_t size = 0;      // 0 for a directory and for a path that does not exist
    std::int64_t mtime_ns = 0;  // nanoseconds since the Unix epoch

    // Whole seconds rounded down, as the scanner records them (before 1970 too).
    std::int64_t mtimeUnix() const {
      return mtime_ns / 1'000'000'000 - (mtime_ns % 1'000'000'000 < 0 ? 1 : 0);
    }
    bool operator==(const obs&) const = default;
  };

  // One pending path.
  struct entry {
    std::size_t root = 0;    // index into roots_
    std::string abs;         // root path joined with rel (platform separator); key in pending_
    std::string rel;         // "/"-separated
    std::string from_dir{};  // directory whose appearance or disappearance produced the entry
    bool observed = false;
    obs last{};
    int holds = 0;  // steps its disappearance has been held back
  };

  // A settled entry that this step acts on.
  struct ready {
    entry* en = nullptr;
    obs o;                           // the settled observation
    std::optional<index::File> row;  // the index row at the path, live or missing
    std::string sha{};               // content hash to write; empty until known
    ready* move = nullptr;           // the other half of a move

    bool liveRow() const { return row && !row->MissingSinceNs; }
  };

  struct settleState;

  Engine(index::DB& db, Options opt);

  void openWindow();
  // The root and "/"-separated relative path of an absolute path; nullopt when under no root.
  std::optional<std::pair<std::size_t, std::string>> resolve(std::string_view path) const;
  std::string absPath(const rootState& r, std::string_view rel) const;
  // The path `rel` of root `root` as it is now, no link below the root followed; a path that
  // is not there (gone, reached only through a link, on a kernel file system) is the all-false
  // observation. Fails when the path cannot be examined for another reason (no permission,
  // I/O error, a volume going away), which says nothing about whether the file is still there.
  base::Result<obs> observe(std::size_t root, const std::string& rel) const;
  // True when a row's size and whole-second time may stand for its content: the time is at
  // least 2 s older than the moment the content was hashed, so no later write can have kept
  // both (2 s covers the coarsest common clock, FAT's).
  static bool trusted(const index::File& row);
  // Looks at the mount table for the root: logs volumes that went away or came back, and
  // has the ones that came back walked again. Failures are logged; they change nothing.
  void refreshMounts(const base::Context& ctx, std::size_t root, Duration mono_now);
  // True when `rel` lies on a volume below its root that is not mounted now.
  bool onUnmountedVolume(std::size_t root, std::string_view rel) const;
  base::Status checkRoot(const base::Context& ctx, rootState& r);
  // Has the backend watch the root again unless it still watches that very directory;
  // the backend's error, logged.
  base::Status rewatch(const rootState& r);
  void setUnhealthy(rootState& r, const base::Error& err);
  void dropPending(const rootState& r);
  void logf(std::string_view msg) const;

  // Settling (settle.cpp).
  base::Status resolvePending(const base::Context& ctx, TimePoint now, Delta& delta);
  void addExpanded(settleState& st, std::size_t root, std::string rel, const std::string& from_dir);

  // Move inference, hashing and commit (commit.cpp).
  void inferMoves(std::vector<ready>& present, std::vector<ready>& absent) const;
  base::Status hashAll(const base::Context& ctx, std::vector<ready>& present,
                       std::int64_t& unstable);
  base::Status commit(const base::Context& ctx, TimePoint now, std::vector<ready>& present,
                      std::vector<ready>& absent, std::int64_t unstable, Delta& delta);

  // Constant after construction.
  index::DB& db_;
  const Options opt_;

  std::vector<rootState> roots_;          // in the order given
  std::map<std::string, entry> pending_;  // by absolute path
  bool window_open_ = false;
  // Monotonic readings.
  Duration first_event_{};
  Duration last_event_{};
  Duration last_step_{};
  std::int64_t steps_ = 0;
  std::int64_t hashes_ = 0;
};

}  // namespace mirevo::watch
