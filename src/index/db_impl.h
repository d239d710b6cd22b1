#pragma once

// Internals of DB shared by the files that implement its operations. Not for other areas.

#include <atomic>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "index/db.h"
#include "index/sqlite.h"

namespace mirevo::index {

struct DB::Impl {
  // Serialises every statement on the connection. Not recursive: a transaction's function
  // reaches the connection through its Tx, which uses the lock the transaction holds.
  base::Mutex mu;
  // The thread that holds mu, so that a DB operation called on that thread (from inside a
  // transaction's function) fails at once instead of waiting for itself for ever.
  std::atomic<std::thread::id> holder{};

  // State below is protected by mu.
  sqlite::Conn conn GUARDED_BY(mu);
  // Prepared statements reused for the life of the connection, keyed by their SQL text.
  // Keys view string literals (static storage), never temporaries.
  std::unordered_map<std::string_view, sqlite::Stmt> cache GUARDED_BY(mu);
  // The context of the operation now running; read by the progress handler to interrupt a
  // long statement when that context ends. Null while committing or rolling back.
  const base::Context* ctx GUARDED_BY(mu) = nullptr;
};

namespace detail {

// Holds the connection for one operation: takes the lock, publishes the operation's context
// to the progress handler and restores the previous one when the operation ends. Made on the
// thread that holds the lock already (a DB operation inside a transaction's function), it
// takes nothing and touches nothing, and Ready fails.
class SCOPED_CAPABILITY Use {
 public:
  Use(DB::Impl& impl, const base::Context* ctx) ACQUIRE(impl.mu);
  ~Use() RELEASE();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Fails when the operation was called inside a transaction on the thread that runs it,
  // and so holds nothing.
  Status Held() const;
  // Fails as Held does, or when the index is closed or the operation's context has ended.
  Status Ready() const;
  // Runs body(*this) for one operation of a transaction in progress, with `ctx` published
  // for its time: the transaction's lock serves it.
  template <typename Body>
  auto Within(const base::Context& ctx, Body&& body) -> decltype(body(std::declval<Use&>()));
  // The cached statement for a static SQL text, prepared on first use.
  Result<sqlite::Stmt*> Cached(std::string_view static_sql);
  // Turns an error from a statement into the context's error when the context ended (the
  // progress handler interrupted the statement); other errors pass unchanged.
  base::Error Map(base::Error err) const;

  sqlite::Conn& conn() {
    impl_.mu.AssertHeld();
    return impl_.conn;
  }
  DB::Impl& impl() { return impl_; }

 private:
  DB::Impl& impl_;
  const bool nested_;  // made on the thread holding the lock: holds nothing
  const base::Context* prev_ = nullptr;
};

template <typename Body>
auto Use::Within(const base::Context& ctx, Body&& body) -> decltype(body(std::declval<Use&>())) {
  impl_.mu.AssertHeld();
  const base::Context* saved = std::exchange(impl_.ctx, &ctx);
  struct Restore {
    DB::Impl& impl;
    const base::Context* saved;
    ~Restore() NO_THREAD_SAFETY_ANALYSIS { impl.ctx = saved; }
  } restore{impl_, saved};
  if (auto st = Ready(); !st) return base::Fail(st.error());
  return body(*this);
}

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
  if (auto st = Query(
          u, sql, [](sqlite::Stmt&) {}, args...);
      !st)
    return base::Fail(st.error());
  return u.conn().Changes();
}

// The first column of the single row of a cached query (COUNT, COALESCE(MAX ...), ...).
template <typename... Args>
Result<std::int64_t> One(Use& u, std::string_view sql, const Args&... args) {
  std::int64_t v = 0;
  if (auto st = Query(
          u, sql, [&](sqlite::Stmt& s) { v = s.Int(0); }, args...);
      !st)
    return base::Fail(st.error());
  return v;
}

// A complete operation: lock, check, then body(use). Keeps each public operation short.
template <typename Body>
auto Run(DB::Impl& impl, const base::Context& ctx, Body&& body)
    -> decltype(body(std::declval<Use&>())) {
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
