#pragma once

// A thin RAII layer over the SQLite C API: a connection, prepared statements with bind, step
// and column helpers, and SQLite errors mapped once into base::Error with SQLite's message.
// Not thread-safe: the owner serialises all use of a connection and its statements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mirevo::index::sqlite {

using base::Result;
using base::Status;

// Payload of every error that comes from SQLite: its primary and extended result codes.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE, ...)
};

// The SQLite result code carried by `err`, or 0 when it did not come from SQLite.
int ErrorCode(const base::Error& err);

// A prepared statement. Moving transfers ownership; destruction finalizes.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  bool Valid() const { return stmt_ != nullptr; }

  // Binders for 1-based parameter `i`. Text is NOT copied: it must stay valid until Reset().
  Status Bind(int i, std::int64_t v);
  Status Bind(int i, std::string_view v);
  Status Bind(int i, std::nullptr_t);
  Status Bind(int i, const std::optional<std::int64_t>& v);
  // Binds the arguments to parameters 1, 2, ... in order.
  template <typename... Args>
  Status BindAll(const Args&... args) {
    int i = 0;
    Status st;
    (void)(... && (st = Bind(++i, args)).has_value());
    return st;
  }

  // Advances: true when a row is available, false when the statement is done.
  Result<bool> Step();
  // Steps until done, discarding any rows.
  Status Run();

  // Column readers for the current row, 0-based.
  std::int64_t Int(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;
  std::optional<std::int64_t> NullableInt(int col) const;

  // Rewinds the statement and clears its bindings so it can be reused and holds no read lock.
  void Reset();

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a (cached) statement when the scope ends, whatever way it ends.
class ResetOnExit {
 public:
  explicit ResetOnExit(Stmt& s) : s_(s) {}
  ~ResetOnExit() { s_.Reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Stmt& s_;
};

// One database connection. Destruction closes it (finalize statements first).
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Opens (creating when absent) the database file at `path` for reading and writing.
  static Result<Conn> Open(const std::string& path);
  // Closes the connection; the caller must have finalized every statement.
  Status Close();

  bool IsOpen() const { return db_ != nullptr; }
  sqlite3* Raw() const { return db_; }

  // Executes a script of one or more statements without parameters, discarding rows.
  Status Exec(std::string_view sql);
  // Prepares one statement. `persistent` hints that it will be reused many times.
  Result<Stmt> Prepare(std::string_view sql, bool persistent = false);
  // Rows changed by the last INSERT, UPDATE or DELETE (cascades not counted).
  std::int64_t Changes() const;
  // Row ID of the last successful INSERT.
  std::int64_t LastInsertRowID() const;
  // True when no transaction is open.
  bool AutoCommit() const;

  // The error for result code `rc` from the last call on this connection.
  base::Error ErrorFor(int rc) const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The error for result code `rc` of a call on `db` (which may be null), with SQLite's message.
base::Error MakeError(sqlite3* db, int rc);

}  // namespace mirevo::index::sqlite
