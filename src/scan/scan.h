#pragma once

// The folder scanner: walks one root completely and brings the index in line with what is on
// disk. Regular files are recorded with size, modification time, SHA-256 and kind; a file
// whose size and whole-second modification time match its row is trusted without hashing,
// provided its modification time was at least kSettled older than the moment that row's hash
// was taken; rows the walk did not stamp are marked missing at the end, but only when the
// scan is sure it saw the whole root.
//
// The walk goes by open directories, never by path: links are not followed, and a file is
// read only while it is still the regular file the walk saw. Directories on kernel file
// systems (proc, sysfs, ...) are never entered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_sink.h"
#include "base/waitgroup.h"
#include "index/db.h"

namespace mirevo::scan {

// A file's modification time must be this much older than the moment its content was hashed
// before size and time alone may vouch for that hash: a rewrite within the same tick of a
// coarse clock (FAT keeps 2 s) leaves both unchanged.
inline constexpr std::chrono::seconds kSettled{2};

// What identifies a file on its volume: device and inode on POSIX systems, volume serial
// number and file index on Windows.
struct FileID {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;

  bool operator==(const FileID&) const = default;
};

// What a walk or an observation saw of a regular file; hashing reads only that file.
struct Seen {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the Unix epoch
  std::optional<FileID> id;   // compared when known
};

struct Options {
  int Workers = 0;     // hashing tasks; below 1 means DefaultWorkers()
  bool Quiet = false;  // no progress lines
  // Required. The scan's stamp, its start and finish times, the moment each hash is taken,
  // its elapsed time and its progress ticks.
  const base::Clock* Clock = nullptr;
  // Receives the progress lines and warnings; standard error when none (not owned).
  base::LogSink* Log = nullptr;
  // The configured inbox folder (absolute), or empty: download part files inside it are
  // never content.
  std::string Inbox{};
};

// The outcome of one scan.
struct Result {
  std::string Root;
  std::int64_t RootID = 0;
  std::string Status;          // "completed" or "aborted"
  std::int64_t FilesSeen = 0;  // regular files met by the walk
  std::int64_t BytesSeen = 0;  // their total size
  std::int64_t Hashed = 0;     // files sent for hashing
  std::int64_t Skipped = 0;    // files trusted as unchanged
  std::int64_t MarkedMissing = 0;
  std::chrono::nanoseconds Elapsed{};
  std::vector<index::KindStat> ByKind;  // the root's live files after the scan; empty if unread
  std::optional<base::Error> Err;       // why the scan aborted, or a failure to record it
};

// Scans `root` into `db`. Always returns a result; errors are in Result::Err. Progress lines
// and warnings go to opt.Log (standard error when none). Cancelling `ctx` aborts the scan
// without marking anything missing. Blocks until the scan's tasks have ended.
Result Run(const base::Context& ctx, index::DB& db, const index::Root& root, const Options& opt);

// SHA-256 of the file at `path` as 64 lower-case hexadecimal digits, read in chunks of at most
// buf.size() through the caller's reusable buffer, provided the file is still what `seen`
// describes. A link in the last element is not followed and the open never blocks (a pipe or
// device is refused). At most seen.size bytes are read. Fails with ErrChanged (in the chain)
// when the path is no longer a regular file, has another identity, size or modification time
// (before or after reading), or ends early; open and read errors are returned unchanged.
base::Result<std::string> HashFile(const std::string& path, const Seen& seen,
                                   std::span<std::byte> buf);
// HashFile that gives up between chunks with the error of `ctx` once it has ended, so that a
// file of many gigabytes does not hold up a caller that was interrupted.
base::Result<std::string> HashFile(const base::Context& ctx, const std::string& path,
                                   const Seen& seen, std::span<std::byte> buf);

// Bytes each hashing task reads at a time, into a buffer of its own reused for all its files.
// Smaller pieces that stay in the core's cache measured no faster (bench/RESULTS.md).
inline constexpr std::size_t kHashReadSize = std::size_t{1} << 20;

// The hashing tasks, one kind for the scanner and the watch engine's commit stage alike: each
// runs the caller's work with a read buffer of its own of kHashReadSize bytes. The work takes
// its files from wherever the caller queues them and returns when there are no more.
class HashPool {
 public:
  using Work = std::function<void(std::span<std::byte> buf)>;

  HashPool() = default;
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;
  // Waits for the tasks.
  ~HashPool() { Wait(); }

  // Starts `workers` tasks (DefaultWorkers() when below 1) running `work`. Fewer tasks than
  // asked for only slow the work down; fails, with nothing started, when not even one can
  // start (the caller's queue would then never drain). Called once.
  base::Status Start(int workers, Work work);
  // Blocks until every task has returned.
  void Wait() { tasks_.Wait(); }

 private:
  Work work_;  // constant once Start has begun
  base::WaitGroup tasks_;
};

// "changed while it was being scanned": the file is not what the walk saw; nothing of it
// may be recorded now, and a later pass takes it.
const base::Error& ErrChanged();

// Success when `path` exists, is a directory (a link to one is not), can be listed (an empty
// one included) and entered, and is not on a kernel file system. Errors: the status error
// unchanged, "not a directory", the listing or entering error, or "kernel file system (NAME)".
base::Status CheckRoot(const std::string& path);

// True for directory names that are never entered: ".git", "node_modules", "@eaDir",
// ".Trash", "$RECYCLE.BIN", "#recycle", ".Trashes". Exact, case-sensitive.
bool SkipDir(std::string_view name);
// True for file names that are never indexed: ".DS_Store", "Thumbs.db", "desktop.ini".
bool SkipFile(std::string_view name);

// Download part files, which are never content: the paths in the index's download journal,
// and names ending in ".part" inside the inbox folder or below it (elsewhere such a name is
// an ordinary file). Built for one root; both paths are compared with their links resolved.
class PartFiles {
 public:
  PartFiles() = default;  // no inbox, empty journal
  PartFiles(std::string_view root_path, std::string_view inbox,
            const std::vector<std::string>& journal);
  // Whether the file at `rel` ("/"-separated, below the root) is a part file.
  bool Contains(std::string_view rel) const;

 private:
  std::optional<std::string> inbox_;  // below the root; "" when the inbox is the root
  std::set<std::string, std::less<>> journal_;
};

// PartFiles for the root at `root_path`, with the journal read from `db`. Errors: the
// index's, wrapped.
base::Result<PartFiles> LoadPartFiles(const base::Context& ctx, index::DB& db,
                                      std::string_view root_path, std::string_view inbox);

// Half the logical processors available to the process at start, at least 1.
int DefaultWorkers();

}  // namespace mirevo::scan
