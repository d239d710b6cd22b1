#pragma once

// The sync pass: hello tells the backend who this runner is, announce tells it which content
// hashes appeared and disappeared here since the last announce, and diary fetches, stores and
// acknowledges the account's events. All that must survive a pass lives in the index (the
// announced_blobs, sync_state and diary_events tables), so a pass interrupted anywhere loses
// nothing: marked batches stay marked, unmarked ones are sent again, the diary resumes from
// its stored cursor.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log_sink.h"
#include "cloud/operations.h"
#include "index/db.h"
#include "pull/download.h"

namespace mirevo::cloudsync {

// Digests per announce request, for additions and for losses each.
inline constexpr std::int64_t kAnnounceBatch = 1000;
// Diary events asked for per page.
inline constexpr std::int64_t kDiaryPage = 500;
// Wanted items asked for per page of a pull.
inline constexpr std::int64_t kPullPage = 100;
// Parallel downloads of a pull when Syncer::PullConcurrency is not set.
inline constexpr int kPullConcurrency = 3;
// Bytes a pull keeps free on the inbox's disk when Syncer::PullReserve is not set: 1 GiB.
inline constexpr std::int64_t kPullReserve = std::int64_t{1} << 30;

// Free bytes on the volume holding an existing folder.
using FreeSpaceProbe = std::function<base::Result<std::int64_t>(const std::string& path)>;

// The announce reply that refused a batch.
struct Paused {
  std::int64_t Pending = 0;
  std::int64_t Threshold = 0;

  bool operator==(const Paused&) const = default;
};

struct AnnounceSummary {
  std::int64_t Added = 0;    // digests announced as added, in marked batches
  std::int64_t Lost = 0;     // digests announced as lost, in marked batches
  std::int64_t Batches = 0;  // announce requests answered, the paused one included
  std::optional<cloudsync::Paused> Paused;

  bool operator==(const AnnounceSummary&) const = default;
};

struct DiarySummary {
  std::int64_t Events = 0;                     // events received
  std::map<std::string, std::int64_t> ByKind;  // by kind, in byte order
  std::int64_t Cursor = 0;                     // local diary position at the end of the pass
  std::int64_t ServerSeq = 0;                  // "Final" of the last page received

  bool operator==(const DiarySummary&) const = default;
};

// Why downloads stopped for lack of space.
struct DiskFull {
  std::string SHA256;
  std::string Name;
  std::int64_t Need = 0;
  std::int64_t Free = 0;
  std::int64_t Reserve = 0;
  std::string Path;
};

// The outcome of a pull pass.
struct PullSummary {
  std::int64_t Listed = 0;
  std::int64_t Downloaded = 0;
  std::int64_t AlreadyLocal = 0;
  std::int64_t HashMismatch = 0;
  std::int64_t SizeMismatch = 0;
  std::int64_t Failed = 0;
  std::int64_t Remaining = 0;
  std::int64_t Bytes = 0;
  bool Complete = false;
  std::optional<cloudsync::DiskFull> DiskFull;
  AnnounceSummary Announce;
};

// The outcome of a full pass (Run).
struct Result {
  cloud::RunnerInfo Runner;
  std::string Channel;
  std::int64_t ServerSeq = 0;
  cloud::Capacity Capacity;
  AnnounceSummary Announce;
  std::optional<PullSummary> Pull;  // absent when no pull ran
  DiarySummary Diary;
};

// JSON of the records, members in field order; the runner and capacity members keep the
// backend's camel-case keys.
base::Json ToJSON(const AnnounceSummary& s);
base::Json ToJSON(const DiarySummary& s);
base::Json ToJSON(const PullSummary& s);
base::Json ToJSON(const Result& r);

// One line per kind of `s.ByKind`, in byte order of the kind: "<description>: <count>".
std::vector<std::string> DiaryLines(const DiarySummary& s);

// Carries the steps of a pass. Keeps no state between calls; one pass at a time per index
// (the caller holds the runner lock).
struct Syncer {
  index::DB* DB = nullptr;            // the local index; required
  cloud::Session* Session = nullptr;  // token-bearing link to the backend; required
  std::string Version;                // sent with hello
  std::string Role;                   // sent with hello
  std::string Inbox;                  // empty: Run skips the pull
  const pull::HTTPClient* HTTP =
      nullptr;                         // downloads; null: 60 s for the response, no overall limit
  FreeSpaceProbe FreeSpace;            // empty: the disk measurement of the folder
  int PullConcurrency = 0;             // parallel downloads; 0 or less: kPullConcurrency
  std::int64_t PullReserve = 0;        // bytes kept free; 0 or less: kPullReserve
  std::int64_t CapacityBytes = 0;      // measured disk capacity, sent with hello
  std::int64_t FreeBytes = 0;          // measured free bytes, sent with hello
  const base::Clock* Clock = nullptr;  // null: the system clock
  base::LogSink* Progress = nullptr;   // progress lines; null: silence

  // Whether a hello whose reply came but whose state could not be stored fails.
  enum class HelloState { required, best_effort };

  // Sends hello and stores last_hello_ns, server_seq, and runner_id and channel when the reply
  // names them. Returns the reply; the backend's error, or (HelloState::required) the first
  // storage error. With HelloState::best_effort a storage error is passed over: a read-only
  // view such as status keeps the backend's answer when a pass holds the index meanwhile.
  base::Result<cloud::HelloResponse> Hello(const base::Context& ctx,
                                           HelloState state = HelloState::required) const;

  // Announces pending additions and losses in batches of kAnnounceBatch each until none are
  // left or the backend pauses. A paused batch marks nothing and is no error: `sum.Paused`
  // says so. On an index or backend error the loop stops; `sum` holds what was done up to it.
  // Writes "announce: %d adicionados, %d perdidos (lote %d)" per marked batch.
  base::Status Announce(const base::Context& ctx, AnnounceSummary& sum) const;

  // Fetches the diary after the stored cursor page by page, stores each page, advances the
  // cursor and acknowledges it, until the cursor reaches the server's final sequence. On error
  // `sum` holds what was done up to it. Writes "diário: %d eventos até seq %d" per page.
  base::Status Diary(const base::Context& ctx, DiarySummary& sum) const;

  // The pull pass: deletes the part files a crash left, announces (a paused announce ends the
  // pass), then pages through the wanted list: content already live here is confirmed, a file
  // with the right content at its destination is adopted, anything else is downloaded into the
  // inbox (PullConcurrency at a time, keeping PullReserve free) and recorded; each page that
  // placed or confirmed something is announced. Whatever the way out after the index check,
  // the eight pull_ values of sync_state are stored, even after cancellation. On error `sum`
  // holds what was done up to it. Fails with "pull requires an index", "pull requires a
  // configured inbox", "pull requires a cloud session", "inbox ... is not inside any root; ...",
  // the backend's, the index's and the file system's errors, or the context's.
  base::Status Pull(const base::Context& ctx, PullSummary& sum) const;

  // The full pass: hello, announce, the pull when Inbox is set, diary. On error `res` holds
  // what was done up to it (nothing when hello failed).
  base::Status Run(const base::Context& ctx, Result& res) const;

  // The current time (Clock, or the system clock).
  base::Clock::TimePoint now() const;
  // Hello's state writes, the first error returned.
  base::Status storeHello(const base::Context& ctx, const cloud::HelloResponse& reply) const;
};

}  // namespace mirevo::cloudsync
