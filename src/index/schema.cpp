#include "index/schema.h"

namespace mirevo::index {
namespace {

// Roots, files and scans. Scan rows carry no foreign key: they outlive their root.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS roots (
  id INTEGER PRIMARY KEY,
  path TEXT UNIQUE NOT NULL,
  added_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY,
  root_id INTEGER NOT NULL REFERENCES roots(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime_unix INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  kind TEXT NOT NULL,
  first_seen_ns INTEGER NOT NULL,
  last_seen_ns INTEGER NOT NULL,
  missing_since_ns INTEGER,
  UNIQUE(root_id, rel_path)
);
CREATE INDEX IF NOT EXISTS idx_files_sha256 ON files(sha256);
CREATE TABLE IF NOT EXISTS scans (
  id INTEGER PRIMARY KEY,
  root_id INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  files_seen INTEGER NOT NULL DEFAULT 0,
  bytes_seen INTEGER NOT NULL DEFAULT 0,
  hashed INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0,
  marked_missing INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL
);
)sql";

// The bookkeeping of the cloud link: announced hashes, link state, the diary journal.
constexpr std::string_view kVersion2 = R"sql(
CREATE TABLE IF NOT EXISTS announced_blobs (
  sha256 TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  kind TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  announced_at_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS diary_events (
  seq INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  subject TEXT NOT NULL,
  payload TEXT NOT NULL,
  at TEXT NOT NULL,
  recorded_at_ns INTEGER NOT NULL
);
)sql";

// Partial download files that exist or may exist on disk.
constexpr std::string_view kVersion3 = R"sql(
CREATE TABLE IF NOT EXISTS pull_parts (
  path TEXT PRIMARY KEY,
  created_ns INTEGER NOT NULL
);
)sql";

// When each file's hash was taken, so that a file rewritten in the same second as it was
// hashed is not trusted on its size and time. Older rows get their first-seen time, which is
// never later than their hash was taken by a scan; a row whose file changed since is thereby
// hashed again once.
constexpr std::string_view kVersion4 = R"sql(
ALTER TABLE files ADD COLUMN hashed_at_ns INTEGER NOT NULL DEFAULT 0;
UPDATE files SET hashed_at_ns = first_seen_ns;
)sql";

constexpr Migration kMigrations[] = {
    {1, kVersion1},
    {2, kVersion2},
    {3, kVersion3},
    {4, kVersion4},
};

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

}  // namespace mirevo::index
