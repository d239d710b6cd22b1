#include "index/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace mirevo::index::sqlite {

base::Error MakeError(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the most recent failure on the connection (with details such as
  // the table or constraint); when that failure is not this one, use the code's own text.
  bool current = db != nullptr && (sqlite3_extended_errcode(db) == rc || sqlite3_errcode(db) == rc);
  std::string text = current ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  base::Error err = base::Error::Typed(std::move(text), SqliteError{rc & 0xff, rc});
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return err.WithRetry(base::Retry::may_help);  // another connection holds the database
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return err.WithRetry(base::Retry::after_fix);
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return err.WithRetry(base::Retry::never);
    default:
      return err;
  }
}

int ErrorCode(const base::Error& err) {
  const SqliteError* e = err.As<SqliteError>();
  return e != nullptr ? e->code : 0;
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Status Stmt::Bind(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK) return base::Fail(MakeError(db_, rc));
  return {};
}

Status Stmt::Bind(int i, std::string_view v) {
  // A null data pointer would bind SQL NULL; an empty text must stay an empty text.
  const char* data = v.data() != nullptr ? v.data() : "";
  int rc = sqlite3_bind_text64(stmt_, i, data, v.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return base::Fail(MakeError(db_, rc));
  return {};
}

Status Stmt::Bind(int i, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK) return base::Fail(MakeError(db_, rc));
  return {};
}

Status Stmt::Bind(int i, const std::optional<std::int64_t>& v) {
  return v ? Bind(i, *v) : Bind(i, nullptr);
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(MakeError(db_, rc));
}

Status Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return {};
  }
}

std::int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::optional<std::int64_t> Stmt::NullableInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

void Stmt::Reset() {
  if (stmt_ == nullptr) return;
  // The step's error has already been reported; reset only repeats it.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---- Conn ----

Conn::Conn(Conn&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    (void)Close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Conn::~Conn() { (void)Close(); }

Result<Conn> Conn::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // The owner serialises every use of the connection, so SQLite's own mutexes are not needed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = MakeError(db, rc);
    sqlite3_close(db);  // a handle is returned even on most failures
    return base::Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return Conn(db);
}

Status Conn::Close() {
  if (db_ == nullptr) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    base::Error err = MakeError(db_, rc);
    // Statements still open: let SQLite close the connection once they are finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return base::Fail(std::move(err));
  }
  db_ = nullptr;
  return {};
}

Status Conn::Exec(std::string_view sql) {
  // Prepared one statement at a time (rather than sqlite3_exec) so that the text needs no
  // terminating NUL and errors are mapped the same way as everywhere else.
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) return base::Fail(MakeError(db_, rc));
    p = tail;
    if (raw == nullptr) continue;  // whitespace or a comment
    Stmt stmt(db_, raw);
    if (auto st = stmt.Run(); !st) return st;
  }
  return {};
}

Result<Stmt> Conn::Prepare(std::string_view sql, bool persistent) {
  sqlite3_stmt* raw = nullptr;
  unsigned flags = persistent ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &raw, nullptr);
  if (rc != SQLITE_OK) return base::Fail(MakeError(db_, rc));
  if (raw == nullptr) return base::Fail(base::Error("empty statement"));
  return Stmt(db_, raw);
}

std::int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

std::int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

bool Conn::AutoCommit() const { return sqlite3_get_autocommit(db_) != 0; }

base::Error Conn::ErrorFor(int rc) const { return MakeError(db_, rc); }

}  // namespace mirevo::index::sqlite
