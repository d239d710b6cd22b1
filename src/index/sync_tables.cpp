// The bookkeeping of the cloud link: link state, announced hashes, diary, partial downloads.

#include <charconv>
#include <optional>
#include <string>

#include "index/db.h"
#include "index/db_impl.h"
#include "index/sync_queries_internal.h"

namespace mirevo::index {

using base::Fail;
using detail::Use;

namespace {

// A signed decimal 64-bit integer with an optional sign and nothing else around it.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  // from_chars accepts a leading "-" but not "+"; a "+" must be followed by a digit.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // For example, "+7" goes on as "7", while "+" alone is refused. "+-7" is refused here because
    // the remaining "-7" would otherwise parse as a valid negative number.
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12x" parses as 12 but stops at the "x" and is refused. A
  // leading space fails because from_chars skips no whitespace, and 9223372036854775808, one above
  // the 64-bit maximum, fails as out of range.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

constexpr std::string_view kGetState = "SELECT value FROM sync_state WHERE key = ?";
// The key is the table's primary key, so a second write replaces the value instead of adding a
// row.
constexpr std::string_view kSetState =
    "INSERT INTO sync_state(key, value) VALUES(?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// When the key has no row the callback does not run and the value stays empty. A caller therefore
// cannot tell a key never written from one stored with empty text.
Result<std::string> getState(Use& u, std::string_view key) {
  std::string value;
  auto st = detail::Query(
      u, kGetState, [&](sqlite::Stmt& s) { value = s.Text(0); }, key);
  if (!st) return Fail(st.error());
  return value;
}

Status setState(Use& u, std::string_view key, std::string_view value) {
  if (auto n = detail::Change(u, kSetState, key, value); !n) return Fail(n.error());
  return {};
}

// A missing key and a text that is not a whole integer both read as 0; only a failed query is
// reported as an error.
Result<std::int64_t> getStateInt(Use& u, std::string_view key) {
  auto v = getState(u, key);
  if (!v) return Fail(v.error());
  return parseInt64(*v).value_or(0);
}

// Shared by ClearAnnounced and RecordDownloaded. While a live file still has the hash, deleting
// its row makes PendingAdded return it again.
constexpr std::string_view kDeleteAnnounced = "DELETE FROM announced_blobs WHERE sha256 = ?";

}  // namespace

// ---- Link state ----

Result<std::string> DB::State(const base::Context& ctx, std::string_view key) {
  return detail::Run(*impl_, ctx, [&](Use& u) { return getState(u, key); });
}

Status DB::SetState(const base::Context& ctx, std::string_view key, std::string_view value) {
  return detail::Run(*impl_, ctx, [&](Use& u) { return setState(u, key, value); });
}

Result<std::int64_t> DB::StateInt(const base::Context& ctx, std::string_view key) {
  return detail::Run(*impl_, ctx, [&](Use& u) { return getStateInt(u, key); });
}

Status DB::SetStateInt(const base::Context& ctx, std::string_view key, std::int64_t n) {
  // The decimal text covers the full signed range and is read back exactly by parseInt64.
  return SetState(ctx, key, std::to_string(n));
}

Status DB::SetStateInts(const base::Context& ctx,
                        std::span<const std::pair<std::string_view, std::int64_t>> values) {
  // An empty batch succeeds without starting a transaction.
  if (values.empty()) return {};
  return tx(ctx, [&](Tx& t) {
    return t.use_.Within(ctx, [&](Use& u) -> Status {
      // Values are written in the order given, so a key listed twice ends with its later value.
      // The first failure ends the loop and becomes the result.
      for (const auto& [key, n] : values) {
        if (auto st = setState(u, key, std::to_string(n)); !st) return st;
      }
      return {};
    });
  });
}

Result<std::int64_t> DB::AdvanceDiaryCursor(const base::Context& ctx, std::int64_t seq) {
  // Read and write under one hold of the connection so that no other task of this process
  // moves the cursor in between.
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<std::int64_t> {
    auto cur = getStateInt(u, kStateDiaryCursor);
    if (!cur) return Fail(cur.error());
    // The result is the cursor in force, not necessarily the argument. With 40 stored, 42 is
    // written and returned; a later call with 41 writes nothing and returns 42. A missing cursor
    // counts as 0, so a sequence of 0 or less is never stored over it.
    if (*cur >= seq) return *cur;
    if (auto st = setState(u, kStateDiaryCursor, std::to_string(seq)); !st) return Fail(st.error());
    return seq;
  });
}

// ---- Announce bookkeeping ----

Result<std::vector<AnnounceCandidate>> DB::PendingAdded(const base::Context& ctx,
                                                        std::int64_t limit,
                                                        std::string_view after) {
  // Batches are paged by hash: if the pending hashes are a, b, c and d and the limit is 2, the
  // first batch ends at b, and passing b as the lower bound gives c and d. The bound is exclusive,
  // so no hash repeats. SQLite treats a negative limit as no limit.
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<std::vector<AnnounceCandidate>> {
    std::vector<AnnounceCandidate> out;
    auto st = detail::Query(
        u, detail::kPendingAddedSQL,
        [&](sqlite::Stmt& s) {
          // The column numbers follow the SELECT list of kPendingAddedSQL: hash, size, kind,
          // smallest path. Reordering either side means changing both.
          out.push_back(AnnounceCandidate{s.Text(0), s.Int(1), s.Text(2), s.Text(3)});
        },
        after, limit);
    if (!st) return Fail(st.error());
    return out;
  });
}

Result<std::vector<std::string>> DB::PendingLost(const base::Context& ctx, std::int64_t limit,
                                                 std::string_view after) {
  // A hash is lost only when no live row has it: one remaining copy keeps it off this list, while
  // rows marked missing do not count. Paging works as in PendingAdded, so hashes the caller has
  // not cleared yet do not come back in the next batch.
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    auto st = detail::Query(
        u, detail::kPendingLostSQL, [&](sqlite::Stmt& s) { out.push_back(s.Text(0)); }, after,
        limit);
    if (!st) return Fail(st.error());
    return out;
  });
}

Result<std::int64_t> DB::PendingAddedCount(const base::Context& ctx) {
  // Counts distinct hashes, not files: three live files with the same content add one.
  return detail::Run(*impl_, ctx,
                     [&](Use& u) { return detail::One(u, detail::kPendingAddedCountSQL); });
}

Result<std::int64_t> DB::PendingLostCount(const base::Context& ctx) {
  return detail::Run(*impl_, ctx,
                     [&](Use& u) { return detail::One(u, detail::kPendingLostCountSQL); });
}

Result<std::int64_t> DB::AnnouncedCount(const base::Context& ctx) {
  // Includes hashes whose files are gone but which have not been cleared yet, so this can exceed
  // the number of announced hashes that are still live.
  static constexpr std::string_view kSql = "SELECT COUNT(*) FROM announced_blobs";
  return detail::Run(*impl_, ctx, [&](Use& u) { return detail::One(u, kSql); });
}

Status DB::MarkAnnounced(const base::Context& ctx, std::span<const AnnounceCandidate> entries,
                         std::int64_t now_ns) {
  // Announcing a known hash again refreshes its size, kind, path and time. If a hash occurs twice
  // in one batch, the later entry wins.
  static constexpr std::string_view kSql =
      "INSERT INTO announced_blobs(sha256, size, kind, rel_path, announced_at_ns) "
      "VALUES(?, ?, ?, ?, ?) ON CONFLICT(sha256) DO UPDATE SET size = excluded.size, "
      "kind = excluded.kind, rel_path = excluded.rel_path, "
      "announced_at_ns = excluded.announced_at_ns";
  if (entries.empty()) return {};
  return tx(ctx, [&](Tx& t) {
    return t.use_.Within(ctx, [&](Use& u) -> Status {
      for (const AnnounceCandidate& c : entries) {
        auto n = detail::Change(u, kSql, c.SHA256, c.Size, c.Kind, c.RelPath, now_ns);
        if (!n) return Fail(n.error());
      }
      return {};
    });
  });
}

Status DB::ClearAnnounced(const base::Context& ctx, std::span<const std::string> hashes) {
  if (hashes.empty()) return {};
  return tx(ctx, [&](Tx& t) {
    return t.use_.Within(ctx, [&](Use& u) -> Status {
      for (const std::string& h : hashes) {
        if (auto n = detail::Change(u, kDeleteAnnounced, h); !n) return Fail(n.error());
      }
      return {};
    });
  });
}

Status DB::RequeueAnnounce(const base::Context& ctx, std::string_view sha256) {
  // ClearAnnounced takes a span of strings, so the view is copied into one that lives until the
  // call returns; the span then covers just that element.
  std::string h(sha256);
  return ClearAnnounced(ctx, std::span<const std::string>(&h, 1));
}

// ---- Diary ----

Status DB::RecordDiaryEvents(const base::Context& ctx, std::span<const DiaryRecord> records,
                             std::int64_t now_ns) {
  // An event delivered again is ignored and the first stored copy keeps its recorded time: with 7
  // stored, a batch of 6, 7 and 8 adds only 6 and 8. The cursor is not moved here. Record events
  // before calling AdvanceDiaryCursor, so that an interruption in between leads to a harmless
  // repeat and not to a gap.
  static constexpr std::string_view kSql =
      "INSERT INTO diary_events(seq, kind, subject, payload, at, recorded_at_ns) "
      "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(seq) DO NOTHING";
  if (records.empty()) return {};
  return tx(ctx, [&](Tx& t) {
    return t.use_.Within(ctx, [&](Use& u) -> Status {
      for (const DiaryRecord& r : records) {
        auto n = detail::Change(u, kSql, r.Seq, r.Kind, r.Subject, r.Payload, r.At, now_ns);
        if (!n) return Fail(n.error());
      }
      return {};
    });
  });
}

// ---- Partial downloads ----

Status DB::AddPullPart(const base::Context& ctx, std::string_view path, std::int64_t now_ns) {
  // Adding a known path again renews its time, which also moves it later in the order returned by
  // PullParts.
  static constexpr std::string_view kSql =
      "INSERT INTO pull_parts(path, created_ns) VALUES(?, ?) "
      "ON CONFLICT(path) DO UPDATE SET created_ns = excluded.created_ns";
  return detail::Run(*impl_, ctx, [&](Use& u) -> Status {
    if (auto n = detail::Change(u, kSql, path, now_ns); !n) return Fail(n.error());
    return {};
  });
}

Status DB::RemovePullPart(const base::Context& ctx, std::string_view path) {
  static constexpr std::string_view kSql = "DELETE FROM pull_parts WHERE path = ?";
  return detail::Run(*impl_, ctx, [&](Use& u) -> Status {
    if (auto n = detail::Change(u, kSql, path); !n) return Fail(n.error());
    return {};
  });
}

Result<std::vector<std::string>> DB::PullParts(const base::Context& ctx) {
  // Oldest first; the path breaks ties between parts with the same time, which keeps the order
  // stable.
  static constexpr std::string_view kSql = "SELECT path FROM pull_parts ORDER BY created_ns, path";
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    auto st = detail::Query(u, kSql, [&](sqlite::Stmt& s) { out.push_back(s.Text(0)); });
    if (!st) return Fail(st.error());
    return out;
  });
}

// ---- Downloaded files ----

Status DB::RecordDownloaded(const base::Context& ctx, File& file) {
  // The table's UNIQUE(root_id, rel_path) allows at most one match, so the callback sets the ID
  // once or leaves it at 0.
  static constexpr std::string_view kFindID =
      "SELECT id FROM files WHERE root_id = ? AND rel_path = ?";
  File applied = file;
  // The row found by root and path decides between update and insert; a stale ID from the
  // caller must not redirect the update to some other row.
  applied.ID = 0;
  Status st = tx(ctx, [&](Tx& t) {
    return t.use_.Within(ctx, [&](Use& u) -> Status {
      auto found = detail::Query(
          u, kFindID, [&](sqlite::Stmt& s) { applied.ID = s.Int(0); }, applied.RootID,
          applied.RelPath);
      if (!found) return found;
      if (auto st = detail::ApplySeen(u, applied); !st) return st;
      // An ID still at 0 means the lookup found no row and a new one was inserted. Read the row ID
      // before any other insert on this connection, which would replace it.
      if (applied.ID == 0) applied.ID = u.conn().LastInsertRowID();
      // Dropping the announced row in the same transaction ties the file's new record to its hash
      // becoming due for announcement again, even if that hash was announced before.
      if (auto n = detail::Change(u, kDeleteAnnounced, applied.SHA256); !n) return Fail(n.error());
      return {};
    });
  });
  // The caller's record learns its row only once the row is really there.
  if (st) file.ID = applied.ID;
  return st;
}

}  // namespace mirevo::index
