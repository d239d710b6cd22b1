#pragma once

// The index database: one SQLite file, index.db, in the runner's data directory. It holds the
// registered roots, every regular file found under them, the history of full scans and the
// bookkeeping of the cloud link (announced hashes, link state, diary, partial downloads).
//
// One DB object per process owns the single connection; every statement of every task is
// serialised on it. A DB is safe to share between threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/state_keys.h"

namespace mirevo::index {

using base::Result;
using base::Status;

// A registered folder. Path is absolute and resolved through symbolic links.
struct Root {
  std::int64_t ID = 0;
  std::string Path;
  std::int64_t AddedAt = 0;  // Unix seconds
};

// One file row. A row is live while MissingSinceNs is empty.
struct File {
  std::int64_t ID = 0;  // 0 means not stored yet
  std::int64_t RootID = 0;
  std::string RelPath;  // relative to the root, "/" as separator
  std::int64_t Size = 0;
  std::int64_t MtimeUnix = 0;  // whole Unix seconds
  std::string SHA256;          // 64 lower-case hexadecimal digits
  std::string Kind;
  std::int64_t FirstSeenNs = 0;                // Unix nanoseconds
  std::int64_t LastSeenNs = 0;                 // Unix nanoseconds
  std::optional<std::int64_t> MissingSinceNs;  // Unix nanoseconds; empty means live
  // When SHA256 was taken from the content (Unix nanoseconds, no later than the reading
  // began); 0 when unknown. Size and time vouch for the hash only if the file's modification
  // time is well before it.
  std::int64_t HashedAtNs = 0;

  bool operator==(const File&) const = default;
};

// The part of a file's row that a scan compares with the file it meets: enough to tell
// whether the row's hash still holds, without reading the row's texts.
struct FileStamp {
  std::int64_t ID = 0;
  std::int64_t Size = 0;
  std::int64_t MtimeUnix = 0;
  std::int64_t HashedAtNs = 0;
  bool Live = false;

  bool operator==(const FileStamp&) const = default;
};

// Live files of one kind: how many and how many bytes.
struct KindStat {
  std::string Kind;
  std::int64_t Files = 0;
  std::int64_t Bytes = 0;

  bool operator==(const KindStat&) const = default;
};

// Where a live copy of some content is: the root's path and the path below it.
struct LivePath {
  std::string Root;
  std::string RelPath;

  bool operator==(const LivePath&) const = default;
};

// A live copy of some content with the size and time its row vouches for, so a reader can
// tell whether the file still holds that content.
struct LiveCopy {
  std::string Root;
  std::string RelPath;
  std::int64_t Size = 0;
  std::int64_t MtimeUnix = 0;

  bool operator==(const LiveCopy&) const = default;
};

// A content hash to tell the backend about, with the size, kind and path announced for it.
struct AnnounceCandidate {
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Kind;
  std::string RelPath;

  bool operator==(const AnnounceCandidate&) const = default;
};

// One event of the account's diary as received from the backend.
struct DiaryRecord {
  std::int64_t Seq = 0;
  std::string Kind;
  std::string Subject;
  std::string Payload;  // the event's JSON payload, as text
  std::string At;       // the event time as the backend wrote it

  bool operator==(const DiaryRecord&) const = default;
};

// A value bound to a `?` parameter of Exec/QueryInt.
using Arg = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

class DB;
namespace detail {
class Use;
}  // namespace detail

// A transaction in progress. Valid only inside the function given to DB::tx, on that thread.
// Its operations run inside the transaction; an error from any of them should be returned
// from the function so that the whole transaction is rolled back. The only way to the
// database from inside that function: DB operations called there fail.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // With file.ID non-zero: updates that row's size, mtime, hash, hash time, kind and last-seen
  // time and makes it live (root, path and first-seen stay). With file.ID 0: inserts a live
  // row.
  Status ApplySeenTx(const base::Context& ctx, const File& file);
  // Sets the last-seen time of the rows `ids` and makes them live (unchanged files seen
  // again). One statement for them all: a rescan touches every row of the root.
  Status TouchSeenTx(const base::Context& ctx, std::span<const std::int64_t> ids,
                     std::int64_t last_seen_ns);
  // Marks the row missing at now_ns unless it is missing already (the first time is kept).
  Status MarkMissingTx(const base::Context& ctx, std::int64_t id, std::int64_t now_ns);
  // The row at exactly (root, relative path), live or missing; nullopt when there is none.
  Result<std::optional<File>> GetFile(const base::Context& ctx, std::int64_t root_id,
                                      std::string_view rel_path);
  // GetFile's row reduced to its stamp: what a scan looks up for every file it meets.
  Result<std::optional<FileStamp>> GetStampTx(const base::Context& ctx, std::int64_t root_id,
                                              std::string_view rel_path);
  // Executes one statement with bound parameters inside the transaction.
  Status Exec(const base::Context& ctx, std::string_view sql, std::initializer_list<Arg> args = {});

 private:
  friend class DB;
  explicit Tx(detail::Use& use) : use_(use) {}
  detail::Use& use_;  // the transaction's hold on the connection
};

// Opens (creating it and its directory, mode 0755, when absent) dataDir/index.db, sets a
// 5000 ms busy timeout, write-ahead logging (an error when the database refuses it) and
// foreign keys, and migrates the schema to the latest version. Errors after the directory
// step read "opening index <path>: <cause>". On error nothing stays open. Build `data_dir` from
// UTF-8 text with base::PathFromUTF8 (a narrow string is read in the ANSI code page on Windows).
Result<std::unique_ptr<DB>> Open(const base::Context& ctx, const std::filesystem::path& data_dir);

// The index handle. Every operation checks `ctx` before it starts and is interrupted when
// `ctx` ends during a long query; it then fails with ctx's error. Database errors carry
// SQLite's own message text.
class DB {
 public:
  ~DB();  // closes the connection
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the connection; later operations fail with "index is closed". Idempotent.
  Status Close();

  // ---- General operations ----

  // Runs fn inside one transaction: rolls back and returns fn's error when it fails, otherwise
  // commits and returns the commit's result. Other threads' statements wait until it ends.
  // fn reaches the database through its Tx only: a DB operation that fn calls on its own
  // thread fails (it would otherwise wait for the transaction that waits for it).
  Status tx(const base::Context& ctx, const std::function<Status(Tx&)>& fn);
  // Executes one statement with bound parameters (or, without parameters, a script).
  Status Exec(const base::Context& ctx, std::string_view sql, std::initializer_list<Arg> args = {});
  // The first column of the first row of a query as an integer (NULL reads as 0; no row
  // is an error).
  Result<std::int64_t> QueryInt(const base::Context& ctx, std::string_view sql,
                                std::initializer_list<Arg> args = {});

  // ---- Roots ----

  // Inserts a root added at `now` (Unix seconds); returns its ID. A duplicate path fails.
  Result<std::int64_t> AddRoot(const base::Context& ctx, std::string_view path, std::int64_t now);
  // Deletes the root with exactly this path and (by cascade) its file rows; scan rows stay.
  // True when a root was deleted.
  Result<bool> RemoveRoot(const base::Context& ctx, std::string_view path);
  // All roots, by ID ascending.
  Result<std::vector<Root>> ListRoots(const base::Context& ctx);
  // Number of file rows of the root, live and missing.
  Result<std::int64_t> RootFileCount(const base::Context& ctx, std::int64_t root_id);

  // ---- Files ----

  // The row at exactly (root, relative path), live or missing; nullopt when there is none.
  Result<std::optional<File>> GetFile(const base::Context& ctx, std::int64_t root_id,
                                      std::string_view rel_path);
  // End-of-scan sweep: live rows of the root whose last-seen time is not exactly the scan's
  // stamp become missing at that stamp, except the rows below the directories in `keep_under`
  // (relative paths; the scan could not see them). Only equality counts, so rows stamped at a
  // later time before the wall clock was set back are swept too. Returns the number of rows
  // changed.
  Result<std::int64_t> MarkMissing(const base::Context& ctx, std::int64_t root_id,
                                   std::int64_t scan_stamp_ns,
                                   std::span<const std::string> keep_under = {});
  // Live rows of the root by rel_path (byte order). An empty prefix gives all of them; a
  // directory path (no trailing "/") gives exactly the rows below that directory.
  Result<std::vector<File>> FilesUnder(const base::Context& ctx, std::int64_t root_id,
                                       std::string_view prefix);
  // Number of live rows of the root.
  Result<std::int64_t> LiveCount(const base::Context& ctx, std::int64_t root_id);
  // Number of live rows of the root below directory `dir` (a relative path, no trailing "/").
  Result<std::int64_t> LiveCountUnder(const base::Context& ctx, std::int64_t root_id,
                                      std::string_view dir);
  // Number of live rows with this hash, over all roots.
  Result<std::int64_t> LiveCountBySHA256(const base::Context& ctx, std::string_view sha256);
  // Up to `limit` live copies of this hash (root path + relative path), by rel_path.
  Result<std::vector<LivePath>> LivePathsBySHA256(const base::Context& ctx, std::string_view sha256,
                                                  std::int64_t limit);
  // LivePathsBySHA256 with each row's size and modification time.
  Result<std::vector<LiveCopy>> LiveCopiesBySHA256(const base::Context& ctx,
                                                   std::string_view sha256, std::int64_t limit);

  // ---- Scans ----

  // Records a running scan started at started_at (Unix seconds); returns its ID.
  Result<std::int64_t> StartScan(const base::Context& ctx, std::int64_t root_id,
                                 std::int64_t started_at);
  // Stores the end of a scan: finish time (Unix seconds), counters and final status.
  Status FinishScan(const base::Context& ctx, std::int64_t scan_id, std::int64_t finished_at,
                    std::int64_t files_seen, std::int64_t bytes_seen, std::int64_t hashed,
                    std::int64_t skipped, std::int64_t marked_missing, std::string_view status);
  // Start time of the latest completed scan of the root (of all roots when root_id is 0),
  // 0 when there is none. Aborted and running scans never count.
  Result<std::int64_t> LastScanAt(const base::Context& ctx, std::int64_t root_id);

  // ---- Statistics (root_id 0 means all roots) ----

  // Live rows grouped by kind with their count and byte sum, by kind ascending.
  Result<std::vector<KindStat>> StatsByKind(const base::Context& ctx, std::int64_t root_id);
  // Number of missing rows.
  Result<std::int64_t> MissingCount(const base::Context& ctx, std::int64_t root_id);
  // Sum of the sizes of live rows (0 when there are none).
  Result<std::int64_t> TotalBytes(const base::Context& ctx, std::int64_t root_id);
  // Number of live rows whose kind is one of `kinds`; 0 for an empty list.
  Result<std::int64_t> EligibleCount(const base::Context& ctx, std::int64_t root_id,
                                     std::span<const std::string> kinds);

  // ---- Link state (sync_state) ----

  // The stored value, or "" when the key is absent.
  Result<std::string> State(const base::Context& ctx, std::string_view key);
  // Inserts the key or replaces its value.
  Status SetState(const base::Context& ctx, std::string_view key, std::string_view value);
  // State parsed as a signed decimal 64-bit integer; absent, empty or malformed reads as 0.
  Result<std::int64_t> StateInt(const base::Context& ctx, std::string_view key);
  // SetState with n as decimal text.
  Status SetStateInt(const base::Context& ctx, std::string_view key, std::int64_t n);
  // SetStateInt for each pair in order, in one transaction: values that belong together are
  // never seen half-written, even after a crash.
  Status SetStateInts(const base::Context& ctx,
                      std::span<const std::pair<std::string_view, std::int64_t>> values);
  // Moves "diary_cursor" up to seq (never down); returns the cursor after the call.
  Result<std::int64_t> AdvanceDiaryCursor(const base::Context& ctx, std::int64_t seq);

  // ---- Announce bookkeeping ----

  // Up to `limit` hashes above `after` (all when empty) that are live here but not announced,
  // one per hash, by hash ascending; each carries the smallest live rel_path and that row's
  // size and kind. A caller that walks all of them in batches passes the last hash of the
  // previous batch, so each batch seeks past what was already handled instead of reading it
  // again.
  Result<std::vector<AnnounceCandidate>> PendingAdded(const base::Context& ctx, std::int64_t limit,
                                                      std::string_view after = {});
  // Up to `limit` announced hashes above `after` (all when empty) with no live row any more, by
  // hash ascending.
  Result<std::vector<std::string>> PendingLost(const base::Context& ctx, std::int64_t limit,
                                               std::string_view after = {});
  // Number of hashes PendingAdded would return without a limit.
  Result<std::int64_t> PendingAddedCount(const base::Context& ctx);
  // Number of hashes PendingLost would return without a limit.
  Result<std::int64_t> PendingLostCount(const base::Context& ctx);
  // Number of announced hashes.
  Result<std::int64_t> AnnouncedCount(const base::Context& ctx);
  // Records the candidates as announced at now_ns (insert or overwrite), all or nothing.
  Status MarkAnnounced(const base::Context& ctx, std::span<const AnnounceCandidate> entries,
                       std::int64_t now_ns);
  // Forgets that these hashes were announced, all or nothing.
  Status ClearAnnounced(const base::Context& ctx, std::span<const std::string> hashes);
  // Forgets one announced hash so the next announce offers it again if it is live.
  Status RequeueAnnounce(const base::Context& ctx, std::string_view sha256);

  // ---- Diary ----

  // Stores the events with recorded_at_ns = now_ns, all or nothing; an already stored
  // sequence number keeps its first copy.
  Status RecordDiaryEvents(const base::Context& ctx, std::span<const DiaryRecord> records,
                           std::int64_t now_ns);

  // ---- Partial downloads ----

  // Registers a partial file (refreshing created_ns when it is registered already).
  Status AddPullPart(const base::Context& ctx, std::string_view path, std::int64_t now_ns);
  // Forgets a partial file.
  Status RemovePullPart(const base::Context& ctx, std::string_view path);
  // Registered partial files by created_ns, then path.
  Result<std::vector<std::string>> PullParts(const base::Context& ctx);

  // ---- Downloaded files ----

  // In one transaction: adopts the ID of the row at file's root and path when there is one
  // (storing it in file.ID), applies it as seen (making the row live or inserting it, in
  // which case file.ID receives the new ID) and forgets the hash's announce so the next
  // announce offers it with its new path.
  Status RecordDownloaded(const base::Context& ctx, File& file);

  // Implementation; defined in index/db_impl.h.
  struct Impl;

 private:
  friend Result<std::unique_ptr<DB>> Open(const base::Context&, const std::filesystem::path&);
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirevo::index
