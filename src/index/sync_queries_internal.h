#pragma once

// The announce queries of the sync bookkeeping, shared with the tests that check their query
// plans: on a large index each batch must seek through idx_files_sha256 from the previous
// batch's last hash, never walk the files table from the start.

#include <string_view>

namespace mirevo::index::detail {

// Live hashes above ?1 with no announced row, one per hash, at most ?2. MIN() as the only
// aggregate makes SQLite take the bare columns size and kind from the row that holds the
// smallest rel_path, so the three describe one file. The NOT EXISTS comes first: it needs only
// the index's sha256, so an announced hash costs no seek into the table.
inline constexpr std::string_view kPendingAddedSQL =
    "SELECT f.sha256, f.size, f.kind, MIN(f.rel_path) FROM files f "
    "WHERE f.sha256 > ?1 "
    "AND NOT EXISTS (SELECT 1 FROM announced_blobs a WHERE a.sha256 = f.sha256) "
    "AND f.missing_since_ns IS NULL "
    "GROUP BY f.sha256 ORDER BY f.sha256 LIMIT ?2";

// Announced hashes above ?1 with no live row, at most ?2.
inline constexpr std::string_view kPendingLostSQL =
    "SELECT a.sha256 FROM announced_blobs a WHERE a.sha256 > ?1 AND NOT EXISTS "
    "(SELECT 1 FROM files f WHERE f.sha256 = a.sha256 AND f.missing_since_ns IS NULL) "
    "ORDER BY a.sha256 LIMIT ?2";

// Grouped in index order rather than COUNT(DISTINCT), which would scan the table and sort.
inline constexpr std::string_view kPendingAddedCountSQL =
    "SELECT COUNT(*) FROM (SELECT 1 FROM files f "
    "WHERE NOT EXISTS (SELECT 1 FROM announced_blobs a WHERE a.sha256 = f.sha256) "
    "AND f.missing_since_ns IS NULL GROUP BY f.sha256)";

inline constexpr std::string_view kPendingLostCountSQL =
    "SELECT COUNT(*) FROM announced_blobs a WHERE NOT EXISTS "
    "(SELECT 1 FROM files f WHERE f.sha256 = a.sha256 AND f.missing_since_ns IS NULL)";

}  // namespace mirevo::index::detail
