// Roots, files, scans and statistics.

#include <string>

#include "base/json.h"
#include "index/db.h"
#include "index/db_impl.h"

namespace mirevo::index {

using base::Fail;
using detail::Use;

namespace {

// Implements the root, file, scan and statistics operations as SQL statements on one shared
// connection. An operation goes through detail::Run, which takes the lock and checks the context,
// and its body then binds and steps a statement through Query, Change or One. Those three cache
// prepared statements under a view of the SQL text, so the texts handed to them are static; a text
// built per call is prepared directly instead. A file row is live while missing_since_ns is NULL:
// ApplySeen clears that column, MarkMissing fills it, and the counts and listings filter on it. A
// scan's rows must carry its stamp before MarkMissing runs with that stamp, or the sweep takes
// them for gone.
constexpr std::string_view kFileColumns =
    "id, root_id, rel_path, size, mtime_unix, sha256, kind, first_seen_ns, last_seen_ns, "
    "missing_since_ns, hashed_at_ns";

// Reads a row selected with kFileColumns.
File readFile(const sqlite::Stmt& s) {
  // The indexes are positions in kFileColumns, counted from 0, so a column added, removed or moved
  // there must be changed here too. For example, hashed_at_ns is the eleventh name and is read as
  // column 10. Only missing_since_ns is read as nullable, because its NULL means live and must not
  // turn into time 0.
  File f;
  f.ID = s.Int(0);
  f.RootID = s.Int(1);
  f.RelPath = s.Text(2);
  f.Size = s.Int(3);
  f.MtimeUnix = s.Int(4);
  f.SHA256 = s.Text(5);
  f.Kind = s.Text(6);
  f.FirstSeenNs = s.Int(7);
  f.LastSeenNs = s.Int(8);
  f.MissingSinceNs = s.NullableInt(9);
  f.HashedAtNs = s.Int(10);
  return f;
}

// Runs a statistics query whose one-root form takes the root ID as its only parameter.
Result<std::int64_t> statOne(Use& u, std::int64_t root_id, std::string_view all,
                             std::string_view one) {
  // The form for all roots has no placeholder, so the root ID is bound only in the other branch.
  // Both texts end up as cache keys and must have static storage.
  if (root_id == 0) return detail::One(u, all);
  return detail::One(u, one, root_id);
}

}  // namespace

namespace detail {

// Picks the statement by f.ID: non-zero updates that row, 0 inserts a new one. Both write NULL to
// missing_since_ns, so f.MissingSinceNs is ignored and the row ends up live. An ID that matches no
// row changes nothing and still returns success, since the change count is dropped. A new row's ID
// is not written back to f; the caller has to fetch it from the connection.
Status ApplySeen(Use& u, const File& f) {
  static constexpr std::string_view kUpdate =
      "UPDATE files SET size = ?, mtime_unix = ?, sha256 = ?, hashed_at_ns = ?, kind = ?, "
      "last_seen_ns = ?, missing_since_ns = NULL WHERE id = ?";
  static constexpr std::string_view kInsert =
      "INSERT INTO files(root_id, rel_path, size, mtime_unix, sha256, hashed_at_ns, kind, "
      "first_seen_ns, last_seen_ns, missing_since_ns) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)";
  // Arguments bind by position, so their order must follow the placeholders: the update takes the
  // ID last, for its WHERE clause, while the insert starts with root and path.
  Result<std::int64_t> n =
      f.ID != 0 ? Change(u, kUpdate, f.Size, f.MtimeUnix, f.SHA256, f.HashedAtNs, f.Kind,
                         f.LastSeenNs, f.ID)
                : Change(u, kInsert, f.RootID, f.RelPath, f.Size, f.MtimeUnix, f.SHA256,
                         f.HashedAtNs, f.Kind, f.FirstSeenNs, f.LastSeenNs);
  if (!n) return Fail(n.error());
  return {};
}

Result<std::optional<File>> GetFile(Use& u, std::int64_t root_id, std::string_view rel_path) {
  // Static because the statement cache keeps a view of this text for the life of the connection; a
  // local string would leave the key dangling.
  static const std::string kSql =
      "SELECT " + std::string(kFileColumns) + " FROM files WHERE root_id = ? AND rel_path = ?";
  // Stays empty when the query yields no row, so an unknown path is a successful nullopt and not
  // an error.
  std::optional<File> out;
  auto st = Query(
      u, kSql, [&](sqlite::Stmt& s) { out = readFile(s); }, root_id, rel_path);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace detail

// ---- Roots ----

Result<std::int64_t> DB::AddRoot(const base::Context& ctx, std::string_view path,
                                 std::int64_t now) {
  static constexpr std::string_view kSql = "INSERT INTO roots(path, added_at) VALUES(?, ?)";
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<std::int64_t> {
    if (auto n = detail::Change(u, kSql, path, now); !n) return Fail(n.error());
    // Read while the lock is still held. Once it is released, another thread's insert could
    // replace the connection's last row ID.
    return u.conn().LastInsertRowID();
  });
}

Result<bool> DB::RemoveRoot(const base::Context& ctx, std::string_view path) {
  static constexpr std::string_view kSql = "DELETE FROM roots WHERE path = ?";
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<bool> {
    auto n = detail::Change(u, kSql, path);
    if (!n) return Fail(n.error());
    // A path that matches no root changes no rows and gives false, not an error. The comparison is
    // on the exact text, so the caller must pass the path as it was stored.
    return *n > 0;
  });
}

Result<std::vector<Root>> DB::ListRoots(const base::Context& ctx) {
  static constexpr std::string_view kSql = "SELECT id, path, added_at FROM roots ORDER BY id";
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<std::vector<Root>> {
    std::vector<Root> out;
    auto st = detail::Query(u, kSql, [&](sqlite::Stmt& s) {
      out.push_back(Root{s.Int(0), s.Text(1), s.Int(2)});
    });
    if (!st) return Fail(st.error());
    return out;
  });
}

Result<std::int64_t> DB::RootFileCount(const base::Context& ctx, std::int64_t root_id) {
  static constexpr std::string_view kSql = "SELECT COUNT(*) FROM files WHERE root_id = ?";
  return detail::Run(*impl_, ctx, [&](Use& u) { return detail::One(u, kSql, root_id); });
}

// ---- Files ----

Result<std::optional<File>> DB::GetFile(const base::Context& ctx, std::int64_t root_id,
                                        std::string_view rel_path) {
  return detail::Run(*impl_, ctx, [&](Use& u) { return detail::GetFile(u, root_id, rel_path); });
}

// Marks rows with a single UPDATE. ?2 is both the stamp compared with last_seen_ns and the time
// written, so it is bound once. Rows already missing are filtered out and keep their first missing
// time. Keeping "a/b" spares "a/b/x", which lies in ["a/b/", "a/b0"), but not "a/b-old/x", because
// "-" sorts before "/".
Result<std::int64_t> DB::MarkMissing(const base::Context& ctx, std::int64_t root_id,
                                     std::int64_t scan_stamp_ns,
                                     std::span<const std::string> keep_under) {
  // The kept directories travel as one JSON array, so the statement stays one cached text
  // whatever their number; [d/, d0) is the range of the paths below d, as in FilesUnder.
  static constexpr std::string_view kSql =
      "UPDATE files SET missing_since_ns = ?2 "
      "WHERE root_id = ?1 AND last_seen_ns <> ?2 AND missing_since_ns IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM json_each(?3) AS k "
      "WHERE files.rel_path >= k.value || '/' AND files.rel_path < k.value || '0')";
  // With no kept directories this becomes an empty array, json_each yields no rows, and NOT EXISTS
  // holds for each row, so nothing is spared.
  base::Json keep = base::Json::array();
  for (const auto& d : keep_under) keep.push_back(d);
  const std::string keep_json = keep.dump();
  return detail::Run(*impl_, ctx, [&](Use& u) {
    return detail::Change(u, kSql, root_id, scan_stamp_ns, keep_json);
  });
}

Result<std::vector<File>> DB::FilesUnder(const base::Context& ctx, std::int64_t root_id,
                                         std::string_view prefix) {
  static const std::string kAll = "SELECT " + std::string(kFileColumns) +
                                  " FROM files WHERE root_id = ? AND missing_since_ns IS NULL"
                                  " ORDER BY rel_path";
  // A range rather than LIKE: it uses the (root_id, rel_path) index and treats every character
  // of the prefix literally. "0" is the character right after "/", so [p/, p0) holds exactly
  // the paths below directory p and not "p-old/..." or "p" itself.
  static const std::string kRange = "SELECT " + std::string(kFileColumns) +
                                    " FROM files WHERE root_id = ? AND rel_path >= ? AND"
                                    " rel_path < ? AND missing_since_ns IS NULL ORDER BY rel_path";
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<std::vector<File>> {
    std::vector<File> out;
    auto add = [&](sqlite::Stmt& s) { out.push_back(readFile(s)); };
    Status st;
    // The empty prefix needs its own statement: as a range it would become ["/", "0"), which holds
    // only paths that begin with "/", not the whole root.
    if (prefix.empty()) {
      st = detail::Query(u, kAll, add, root_id);
    } else {
      // For prefix "docs" the bounds are "docs/" and "docs0": "docs/a.txt" falls between them,
      // "docs-old/a.txt" sorts below the lower one.
      std::string lo = std::string(prefix) + "/";
      std::string hi = std::string(prefix) + "0";
      st = detail::Query(u, kRange, add, root_id, lo, hi);
    }
    if (!st) return Fail(st.error());
    return out;
  });
}

Result<std::int64_t> DB::LiveCount(const base::Context& ctx, std::int64_t root_id) {
  static constexpr std::string_view kSql =
      "SELECT COUNT(*) FROM files WHERE root_id = ? AND missing_since_ns IS NULL";
  return detail::Run(*impl_, ctx, [&](Use& u) { return detail::One(u, kSql, root_id); });
}

Result<std::int64_t> DB::LiveCountUnder(const base::Context& ctx, std::int64_t root_id,
                                        std::string_view dir) {
  static constexpr std::string_view kSql =
      "SELECT COUNT(*) FROM files WHERE root_id = ? AND rel_path >= ? AND rel_path < ? "
      "AND missing_since_ns IS NULL";
  // The same bounds as in FilesUnder, but without a branch for an empty string: an empty dir does
  // not count the whole root, which is what LiveCount is for.
  const std::string lo = std::string(dir) + "/";
  const std::string hi = std::string(dir) + "0";
  return detail::Run(*impl_, ctx, [&](Use& u) { return detail::One(u, kSql, root_id, lo, hi); });
}

Result<std::int64_t> DB::LiveCountBySHA256(const base::Context& ctx, std::string_view sha256) {
  static constexpr std::string_view kSql =
      "SELECT COUNT(*) FROM files WHERE sha256 = ? AND missing_since_ns IS NULL";
  return detail::Run(*impl_, ctx, [&](Use& u) { return detail::One(u, kSql, sha256); });
}

// Delegates to the public LiveCopiesBySHA256 and drops size and time. It must not wrap that call
// in detail::Run: the lock is not recursive, and the inner operation would fail as nested on the
// same thread.
Result<std::vector<LivePath>> DB::LivePathsBySHA256(const base::Context& ctx,
                                                    std::string_view sha256, std::int64_t limit) {
  auto copies = LiveCopiesBySHA256(ctx, sha256, limit);
  if (!copies) return Fail(copies.error());
  std::vector<LivePath> out;
  out.reserve(copies->size());
  for (auto& c : *copies) out.push_back(LivePath{std::move(c.Root), std::move(c.RelPath)});
  return out;
}

Result<std::vector<LiveCopy>> DB::LiveCopiesBySHA256(const base::Context& ctx,
                                                     std::string_view sha256, std::int64_t limit) {
  // Only rel_path orders the result, so copies with the same relative path in different roots come
  // in no fixed order, and LIMIT may cut between them. SQLite reads a negative limit as no limit.
  static constexpr std::string_view kSql =
      "SELECT r.path, f.rel_path, f.size, f.mtime_unix FROM files f JOIN roots r ON r.id = "
      "f.root_id "
      "WHERE f.sha256 = ? AND f.missing_since_ns IS NULL ORDER BY f.rel_path LIMIT ?";
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<std::vector<LiveCopy>> {
    std::vector<LiveCopy> out;
    auto st = detail::Query(
        u, kSql,
        [&](sqlite::Stmt& s) {
          out.push_back(LiveCopy{s.Text(0), s.Text(1), s.Int(2), s.Int(3)});
        },
        sha256, limit);
    if (!st) return Fail(st.error());
    return out;
  });
}

// ---- Scans ----

Result<std::int64_t> DB::StartScan(const base::Context& ctx, std::int64_t root_id,
                                   std::int64_t started_at) {
  // The row starts as 'running', which LastScanAt does not count, so a scan that never reaches
  // FinishScan leaves the last scan time as it was.
  static constexpr std::string_view kSql =
      "INSERT INTO scans(root_id, started_at, status) VALUES(?, ?, 'running')";
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<std::int64_t> {
    if (auto n = detail::Change(u, kSql, root_id, started_at); !n) return Fail(n.error());
    return u.conn().LastInsertRowID();
  });
}

// Writes status as given. LastScanAt matches the exact text 'completed', so any other spelling
// keeps the scan out of its result. An unknown scan_id updates no row and still returns success.
Status DB::FinishScan(const base::Context& ctx, std::int64_t scan_id, std::int64_t finished_at,
                      std::int64_t files_seen, std::int64_t bytes_seen, std::int64_t hashed,
                      std::int64_t skipped, std::int64_t marked_missing, std::string_view status) {
  static constexpr std::string_view kSql =
      "UPDATE scans SET finished_at = ?, files_seen = ?, bytes_seen = ?, hashed = ?, skipped = ?, "
      "marked_missing = ?, status = ? WHERE id = ?";
  return detail::Run(*impl_, ctx, [&](Use& u) -> Status {
    auto n = detail::Change(u, kSql, finished_at, files_seen, bytes_seen, hashed, skipped,
                            marked_missing, status, scan_id);
    if (!n) return Fail(n.error());
    return {};
  });
}

Result<std::int64_t> DB::LastScanAt(const base::Context& ctx, std::int64_t root_id) {
  // MAX over no rows is NULL; COALESCE turns that into the 0 that stands for no completed scan.
  // The value is the start time, not the finish time.
  static constexpr std::string_view kAll =
      "SELECT COALESCE(MAX(started_at), 0) FROM scans WHERE status = 'completed'";
  static constexpr std::string_view kOne =
      "SELECT COALESCE(MAX(started_at), 0) FROM scans WHERE status = 'completed' AND root_id = ?";
  return detail::Run(*impl_, ctx, [&](Use& u) { return statOne(u, root_id, kAll, kOne); });
}

// ---- Statistics ----

Result<std::vector<KindStat>> DB::StatsByKind(const base::Context& ctx, std::int64_t root_id) {
  // Two live files of one kind with sizes 100 and 50 give one entry with Files 2 and Bytes 150. A
  // kind whose rows are all missing forms no group and is absent, not listed with zeros.
  static constexpr std::string_view kAll =
      "SELECT kind, COUNT(*), COALESCE(SUM(size), 0) FROM files "
      "WHERE missing_since_ns IS NULL GROUP BY kind ORDER BY kind";
  static constexpr std::string_view kOne =
      "SELECT kind, COUNT(*), COALESCE(SUM(size), 0) FROM files "
      "WHERE root_id = ? AND missing_since_ns IS NULL GROUP BY kind ORDER BY kind";
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<std::vector<KindStat>> {
    std::vector<KindStat> out;
    auto add = [&](sqlite::Stmt& s) { out.push_back(KindStat{s.Text(0), s.Int(1), s.Int(2)}); };
    Status st = root_id == 0 ? detail::Query(u, kAll, add) : detail::Query(u, kOne, add, root_id);
    if (!st) return Fail(st.error());
    return out;
  });
}

Result<std::int64_t> DB::MissingCount(const base::Context& ctx, std::int64_t root_id) {
  static constexpr std::string_view kAll =
      "SELECT COUNT(*) FROM files WHERE missing_since_ns IS NOT NULL";
  static constexpr std::string_view kOne =
      "SELECT COUNT(*) FROM files WHERE root_id = ? AND missing_since_ns IS NOT NULL";
  return detail::Run(*impl_, ctx, [&](Use& u) { return statOne(u, root_id, kAll, kOne); });
}

Result<std::int64_t> DB::TotalBytes(const base::Context& ctx, std::int64_t root_id) {
  // SUM over no rows is NULL, hence the COALESCE. SQLite raises an error when an integer sum
  // overflows 64 bits, so the call then fails instead of returning a wrapped total.
  static constexpr std::string_view kAll =
      "SELECT COALESCE(SUM(size), 0) FROM files WHERE missing_since_ns IS NULL";
  static constexpr std::string_view kOne =
      "SELECT COALESCE(SUM(size), 0) FROM files WHERE root_id = ? AND missing_since_ns IS NULL";
  return detail::Run(*impl_, ctx, [&](Use& u) { return statOne(u, root_id, kAll, kOne); });
}

Result<std::int64_t> DB::EligibleCount(const base::Context& ctx, std::int64_t root_id,
                                       std::span<const std::string> kinds) {
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<std::int64_t> {
    // Checked inside the operation, so a closed index or an ended context is still reported for an
    // empty list.
    if (kinds.empty()) return 0;
    // One bound parameter per kind; the statement depends on their number, so it is
    // prepared for this call only.
    std::string sql = "SELECT COUNT(*) FROM files WHERE missing_since_ns IS NULL AND kind IN (";
    for (std::size_t i = 0; i < kinds.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    if (root_id != 0) sql += " AND root_id = ?";
    // Prepared outside the cache, whose keys would outlive this local string. Two kinds and a root
    // give "kind IN (?, ?) AND root_id = ?". A list longer than SQLite's parameter limit fails
    // here.
    auto stmt = u.conn().Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    // Parameters count from 1, hence the increment before each bind. The kinds come first and the
    // root last, as in the text: with two kinds, the root is parameter 3. A kind listed twice does
    // not count its rows twice, since IN only tests membership.
    int i = 0;
    for (const std::string& k : kinds) {
      if (auto st = stmt->Bind(++i, std::string_view(k)); !st) return Fail(st.error());
    }
    if (root_id != 0) {
      if (auto st = stmt->Bind(++i, root_id); !st) return Fail(st.error());
    }
    auto row = stmt->Step();
    // Map turns an interrupted step into the context's own error, as Query does for cached
    // statements.
    if (!row) return Fail(u.Map(row.error()));
    return *row ? stmt->Int(0) : 0;
  });
}

}  // namespace mirevo::index
