#pragma once

// Internals of DB shared by the files that implement its operations. Not for other areas.

#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/db.h"
#include "index/sqlite.h"

namespace mirevo::index {

struct DB::Impl {
  // Serialises every statement on the connection. Recursive so that a transaction's function
  // may call DB operations on its own thread while the transaction holds the lock.
  std::recursive_mutex mu;

  // State below is protected by mu.
  sqlite::Conn conn;
  // Prepared statements reused for the life of the connection, keyed by their SQL text.
  // Keys view string literals (static storage), never temporaries.
  std::unordered_map<std::string_view, sqlite::Stmt> cache;
  // The context of the operation now running; read by the progress handler to interrupt a
  // long statement when that context ends. Null while committing or rolling back.
  const base::Context* ctx = nullptr;
};

namespace detail {

// Holds the connection for one operation: takes the lock, publishes the operation's context
// to the progress handler and restores the previous one when the operation ends.
class Use {
 public:
  Use(DB::Impl& impl, const base::Context* ctx) : lock_(impl.mu), impl_(impl), prev_(impl.ctx) {
    impl.ctx = ctx;
  }
  ~Use() { impl_.ctx = prev_; }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Fails when the index is closed or the operation's context has ended.
  Status Ready() const;
  // The cached statement for a static SQL text, prepared on first use.
  Result<sqlite::Stmt*> Cached(std::string_view static_sql);
  // Turns an error from a statement into the context's error when the context ended (the
  // progress handler interrupted the statement); other errors pass unchanged.
  base::Error Map(base::Error err) const;

  sqlite::Conn& conn() { return impl_.conn; }
  DB::Impl& impl() { return impl_; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  DB::Impl& impl_;
  const base::Context* prev_;
};

// Binds args to a cached statement and steps through all rows, calling row(stmt) for each.
template <typename RowFn, typename... Args>
Status Query(Use& u, std::string_view sql, RowFn&& row, const Args&... args) {
  auto stmt = u.Cached(sql);
  if (!stmt) return base::Fail(stmt.error());
  sqlite::Stmt& s = **stmt;
  sqlite::ResetOnExit reset(s);
  if (auto st = s.BindAll(args...); !st) return base::Fail(u.Map(st.error()));
  for (;;) {
    auto more = s.Step();
    if (!more) return base::Fail(u.Map(more.error()));
    if (!*more) return {};
    row(s);
  }
}

// Runs a cached statement that changes rows; returns the number of rows changed.
template <typename... Args>
Result<std::int64_t> Change(Use& u, std::string_view sql, const Args&... args) {
  if (auto st = Query(u, sql, [](sqlite::Stmt&) {}, args...); !st) return base::Fail(st.error());
  return u.conn().Changes();
}

// The first column of the single row of a cached query (COUNT, COALESCE(MAX ...), ...).
template <typename... Args>
Result<std::int64_t> One(Use& u, std::string_view sql, const Args&... args) {
  std::int64_t v = 0;
  if (auto st = Query(u, sql, [&](sqlite::Stmt& s) { v = s.Int(0); }, args...); !st)
    return base::Fail(st.error());
  return v;
}

// A complete operation: lock, check, then body(use). Keeps each public operation short.
template <typename Body>
auto Run(DB::Impl& impl, const base::Context& ctx, Body&& body) -> decltype(body(std::declval<Use&>())) {
  Use u(impl, &ctx);
  if (auto st = u.Ready(); !st) return base::Fail(st.error());
  return body(u);
}

// Operations shared by DB and Tx; the caller holds `u` and is inside a transaction where
// the operation requires one.
Status ApplySeen(Use& u, const File& file);
Result<std::optional<File>> GetFile(Use& u, std::int64_t root_id, std::string_view rel_path);
// Prepares one caller-provided statement (not cached) and binds the arguments in order.
Result<sqlite::Stmt> PrepareArgs(Use& u, std::string_view sql, std::initializer_list<Arg> args);
// Executes caller-provided SQL with arguments (a script when there are no arguments).
Status ExecArgs(Use& u, std::string_view sql, std::initializer_list<Arg> args);

}  // namespace detail
}  // namespace mirevo::index
