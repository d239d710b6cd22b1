#include "index/db.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/dirs.h"
#include "base/fs_path.h"
#include "index/db_impl.h"
#include "index/schema.h"

namespace mirevo::index {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;

namespace detail {

Use::Use(DB::Impl& impl, const base::Context* ctx)
    : impl_(impl), nested_(impl.holder.load() == std::this_thread::get_id()) {
  if (nested_) return;
  impl_.mu.Lock();
  impl_.holder.store(std::this_thread::get_id());
  prev_ = std::exchange(impl_.ctx, ctx);
}

Use::~Use() {
  if (nested_) return;
  impl_.ctx = prev_;
  impl_.holder.store(std::thread::id());
  impl_.mu.Unlock();
}

Status Use::Held() const {
  if (nested_) {
    return Fail(Error(
        "index operation called inside a transaction on its own thread; use the transaction's Tx"));
  }
  return {};
}

Status Use::Ready() const {
  if (auto st = Held(); !st) return st;
  impl_.mu.AssertHeld();
  if (!impl_.conn.IsOpen()) return Fail(Error("index is closed"));
  if (impl_.ctx != nullptr && impl_.ctx->Done()) return impl_.ctx->Check();
  return {};
}

Result<sqlite::Stmt*> Use::Cached(std::string_view static_sql) {
  impl_.mu.AssertHeld();
  auto it = impl_.cache.find(static_sql);
  if (it != impl_.cache.end()) return &it->second;
  auto stmt = impl_.conn.Prepare(static_sql, /*persistent=*/true);
  if (!stmt) return Fail(stmt.error());
  return &impl_.cache.emplace(static_sql, std::move(*stmt)).first->second;
}

Error Use::Map(Error err) const {
  impl_.mu.AssertHeld();
  if (sqlite::ErrorCode(err) == SQLITE_INTERRUPT && impl_.ctx != nullptr) {
    if (auto cerr = impl_.ctx->Err()) return *cerr;
  }
  return err;
}

Result<sqlite::Stmt> PrepareArgs(Use& u, std::string_view sql, std::initializer_list<Arg> args) {
  auto stmt = u.conn().Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  int i = 0;
  for (const Arg& a : args) {
    auto st = std::visit([&](const auto& v) { return stmt->Bind(++i, v); }, a);
    if (!st) return Fail(st.error());
  }
  return stmt;
}

Status ExecArgs(Use& u, std::string_view sql, std::initializer_list<Arg> args) {
  if (args.size() == 0) {
    if (auto st = u.conn().Exec(sql); !st) return Fail(u.Map(st.error()));
    return {};
  }
  auto stmt = PrepareArgs(u, sql, args);
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Run(); !st) return Fail(u.Map(st.error()));
  return {};
}

}  // namespace detail

namespace {

using detail::Use;

// Interrupts a running statement once the context of the operation running it has ended.
// Called by SQLite every thousand virtual-machine instructions, on the thread that runs
// the statement, which holds the connection lock.
int progressHandler(void* arg) {
  const auto* impl = static_cast<const DB::Impl*>(arg);
  impl->mu.AssertHeld();
  return impl->ctx != nullptr && impl->ctx->Done() ? 1 : 0;
}

// The path as UTF-8 text for messages; path::string() would use the Windows ANSI code page
// and throw on a name it cannot represent.
// Rolls back the connection's open transaction unless disarmed; a no-op when SQLite has
// already rolled it back itself (after an interrupt or some I/O errors). Never interrupted.
class RollbackGuard {
 public:
  explicit RollbackGuard(DB::Impl& impl) : impl_(impl) { impl_.mu.AssertHeld(); }
  ~RollbackGuard() {
    if (armed_) Rollback();
  }
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;

  void Disarm() { armed_ = false; }
  void Rollback() {
    impl_.mu.AssertHeld();
    armed_ = false;
    if (impl_.conn.AutoCommit()) return;
    const base::Context* saved = std::exchange(impl_.ctx, nullptr);
    (void)impl_.conn.Exec("ROLLBACK");
    impl_.ctx = saved;
  }

 private:
  DB::Impl& impl_;
  bool armed_ = true;
};

// BEGIN IMMEDIATE takes the write lock up front (waiting up to the busy timeout), so a
// transaction never fails half-way with a busy snapshot when another process wrote first.
constexpr std::string_view kBegin = "BEGIN IMMEDIATE";
constexpr std::string_view kCommit = "COMMIT";

Status begin(Use& u) {
  auto stmt = u.Cached(kBegin);
  if (!stmt) return Fail(stmt.error());
  sqlite::ResetOnExit reset(**stmt);
  if (auto st = (*stmt)->Run(); !st) return Fail(u.Map(st.error()));
  return {};
}

// Commits without interruption: a commit that has started should finish.
Status commit(Use& u) {
  u.impl().mu.AssertHeld();
  const base::Context* saved = std::exchange(u.impl().ctx, nullptr);
  auto stmt = u.Cached(kCommit);
  Status st = stmt ? (*stmt)->Run() : Fail(stmt.error());
  if (stmt) (*stmt)->Reset();
  u.impl().ctx = saved;
  return st;
}

constexpr std::string_view kProbeTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'";
constexpr std::string_view kMaxVersion = "SELECT COALESCE(MAX(version), 0) FROM schema_migrations";
constexpr std::string_view kInsertVersion =
    "INSERT INTO schema_migrations(version, applied_at) VALUES(?, strftime('%s','now'))";

// The schema version recorded in the database, 0 for a new one.
Result<std::int64_t> currentVersion(Use& u) {
  auto tables = detail::One(u, kProbeTable);
  if (!tables) return Fail(base::Wrapf(tables.error(), "probing schema_migrations"));
  if (*tables == 0) return 0;
  auto v = detail::One(u, kMaxVersion);
  if (!v) return Fail(base::Wrapf(v.error(), "reading schema version"));
  return *v;
}

// Applies every migration newer than the database's version, each in its own transaction.
Status migrate(Use& u) {
  auto current = currentVersion(u);
  if (!current) return Fail(current.error());
  for (const Migration& m : Migrations()) {
    if (m.version <= *current) continue;
    if (auto st = begin(u); !st) return st;
    RollbackGuard guard(u.impl());
    // Another process may have migrated between our probe and our write lock.
    auto now = currentVersion(u);
    if (!now) return Fail(now.error());
    if (*now >= m.version) {
      guard.Rollback();
      continue;
    }
    if (auto st = u.conn().Exec(m.sql); !st) {
      guard.Rollback();
      return Fail(base::Wrapf(u.Map(st.error()), "migration {}", m.version));
    }
    if (auto n = detail::Change(u, kInsertVersion, std::int64_t{m.version}); !n)
      return Fail(n.error());
    if (auto st = commit(u); !st) return st;
    guard.Disarm();
  }
  return {};
}

// The busy timeout comes first: switching to write-ahead logging, and even reading the
// journal mode of a database that another process is opening, closing or writing, needs a
// lock that can be busy for a moment, and without the timeout that fails at once.
constexpr std::string_view kBusyTimeout = "PRAGMA busy_timeout=5000";
constexpr std::string_view kForeignKeys = "PRAGMA foreign_keys=ON";

// Switches to write-ahead logging and checks that the database agreed: the pragma answers with
// the mode in force, and a database that cannot use WAL (no shared memory on its file system,
// a read-only medium) keeps its old mode without an error.
Status enableWAL(sqlite::Conn& conn) {
  auto stmt = conn.Prepare("PRAGMA journal_mode=WAL");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  const std::string mode = *row ? stmt->Text(0) : std::string();
  if (mode != "wal")
    return Fail(base::Errorf("write-ahead logging refused (journal mode {})", mode));
  return {};
}

// Sets up a fresh connection; closes nothing on failure (the caller's Conn does).
Status configure(sqlite::Conn& conn) {
  if (auto st = conn.Exec(kBusyTimeout); !st) return st;
  if (auto st = enableWAL(conn); !st) return st;
  return conn.Exec(kForeignKeys);
}

}  // namespace

Result<std::unique_ptr<DB>> Open(const base::Context& ctx, const fs::path& data_dir) {
  if (auto st = ctx.Check(); !st) return Fail(st.error());
  if (auto st = base::MkdirAll(base::UTF8FromPath(data_dir), 0755); !st) return Fail(st.error());
  // SQLite takes file names in UTF-8 on every system. Its own messages ("unable to open
  // database file") do not say which file, so every error here names it.
  const std::string path = base::UTF8FromPath(data_dir / "index.db");
  auto named = [&](const Error& cause) {
    return Fail(base::Wrapf(cause, "opening index {}", path));
  };
  auto conn = sqlite::Conn::Open(path);
  if (!conn) return named(conn.error());
  if (auto st = configure(*conn); !st) return named(st.error());  // conn closes itself
  auto impl = std::make_unique<DB::Impl>();
  {
    base::MutexLock lock(impl->mu);
    impl->conn = std::move(*conn);
    sqlite3_progress_handler(impl->conn.Raw(), 1000, progressHandler, impl.get());
  }
  std::unique_ptr<DB> db(new DB(std::move(impl)));
  Use u(*db->impl_, &ctx);
  if (auto st = migrate(u); !st) return named(st.error());  // db closes itself
  return db;
}

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() { (void)Close(); }

Status DB::Close() {
  Use u(*impl_, nullptr);
  if (auto st = u.Held(); !st) return st;
  impl_->cache.clear();  // statements must be finalized before the connection closes
  return impl_->conn.Close();
}

Status DB::tx(const base::Context& ctx, const std::function<Status(Tx&)>& fn) {
  return detail::Run(*impl_, ctx, [&](Use& u) -> Status {
    if (auto st = begin(u); !st) return st;
    RollbackGuard guard(*impl_);
    Tx t(u);
    if (auto st = fn(t); !st) return st;  // the guard rolls back
    if (auto st = commit(u); !st) return st;
    guard.Disarm();
    return {};
  });
}

Status DB::Exec(const base::Context& ctx, std::string_view sql, std::initializer_list<Arg> args) {
  return detail::Run(*impl_, ctx, [&](Use& u) { return detail::ExecArgs(u, sql, args); });
}

Result<std::int64_t> DB::QueryInt(const base::Context& ctx, std::string_view sql,
                                  std::initializer_list<Arg> args) {
  return detail::Run(*impl_, ctx, [&](Use& u) -> Result<std::int64_t> {
    auto stmt = detail::PrepareArgs(u, sql, args);
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(u.Map(row.error()));
    if (!*row) return Fail(Error("query returned no row"));
    return stmt->Int(0);
  });
}

// ---- Tx ----

namespace {

// Runs a Tx operation. SQLite may roll a transaction back on its own (an interrupted write,
// some I/O errors); later statements would then each commit by themselves, so they are
// refused instead.
template <typename Body>
auto inTx(Use& tx, const base::Context& ctx, Body&& body) -> decltype(body(std::declval<Use&>())) {
  return tx.Within(ctx, [&](Use& u) -> decltype(body(u)) {
    if (u.conn().AutoCommit()) return Fail(Error("transaction is no longer active"));
    return body(u);
  });
}

}  // namespace

Status Tx::ApplySeenTx(const base::Context& ctx, const File& file) {
  return inTx(use_, ctx, [&](Use& u) { return detail::ApplySeen(u, file); });
}

Status Tx::TouchSeenTx(const base::Context& ctx, std::span<const std::int64_t> ids,
                       std::int64_t last_seen_ns) {
  // The IDs travel as one JSON array, so the statement stays one cached text; a statement per
  // row cost more in binding, stepping and resetting than the row updates themselves.
  static constexpr std::string_view kSql =
      "UPDATE files SET last_seen_ns = ?1, missing_since_ns = NULL "
      "WHERE id IN (SELECT value FROM json_each(?2))";
  if (ids.empty()) return {};
  const std::string list = fmt::format("[{}]", fmt::join(ids, ","));
  return inTx(use_, ctx, [&](Use& u) -> Status {
    if (auto n = detail::Change(u, kSql, last_seen_ns, list); !n) return Fail(n.error());
    return {};
  });
}

Status Tx::MarkMissingTx(const base::Context& ctx, std::int64_t id, std::int64_t now_ns) {
  static constexpr std::string_view kSql =
      "UPDATE files SET missing_since_ns = ? WHERE id = ? AND missing_since_ns IS NULL";
  return inTx(use_, ctx, [&](Use& u) -> Status {
    if (auto n = detail::Change(u, kSql, now_ns, id); !n) return Fail(n.error());
    return {};
  });
}

Result<std::optional<File>> Tx::GetFile(const base::Context& ctx, std::int64_t root_id,
                                        std::string_view rel_path) {
  return inTx(use_, ctx, [&](Use& u) { return detail::GetFile(u, root_id, rel_path); });
}

Result<std::optional<FileStamp>> Tx::GetStampTx(const base::Context& ctx, std::int64_t root_id,
                                                std::string_view rel_path) {
  static constexpr std::string_view kSql =
      "SELECT id, size, mtime_unix, hashed_at_ns, missing_since_ns IS NULL FROM files "
      "WHERE root_id = ? AND rel_path = ?";
  return inTx(use_, ctx, [&](Use& u) -> Result<std::optional<FileStamp>> {
    std::optional<FileStamp> out;
    auto st = detail::Query(
        u, kSql,
        [&](sqlite::Stmt& s) {
          out = FileStamp{s.Int(0), s.Int(1), s.Int(2), s.Int(3), s.Int(4) != 0};
        },
        root_id, rel_path);
    if (!st) return Fail(st.error());
    return out;
  });
}

Status Tx::Exec(const base::Context& ctx, std::string_view sql, std::initializer_list<Arg> args) {
  return inTx(use_, ctx, [&](Use& u) { return detail::ExecArgs(u, sql, args); });
}

}  // namespace mirevo::index
