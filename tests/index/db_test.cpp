// Opening, migrating, transactions and sharing one DB between tasks.

#include "index/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "fixture.h"
#include "index/sqlite.h"
#include "testing/temp_dir.h"

namespace mirevo::index {
namespace {

const base::RealClock real_clock;  // the deadlines that interrupt real queries

using base::Context;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const Context ctx = Context::Background();

// Rows of schema_migrations rendered as "version@applied_at ...", applied_at shown as "now"
// when it lies within a day of the test's clock (it is the database's own time).
std::string Migrations(DB& db) {
  std::string out;
  for (int v = 1; v <= 9; ++v) {
    auto at = db.QueryInt(
        ctx, "SELECT COALESCE(MAX(applied_at), -1) FROM schema_migrations WHERE version = ?",
        {std::int64_t{v}});
    EXPECT_TRUE(at.has_value()) << at.error().Text();
    if (!at || *at == -1) continue;
    if (!out.empty()) out += " ";
    const std::int64_t unix_now =
        std::chrono::duration_cast<std::chrono::seconds>(real_clock.Now().time_since_epoch())
            .count();
    bool now = *at > unix_now - 86400 && *at <= unix_now + 1;
    out += std::to_string(v) + "@" + (now ? std::string("now") : std::to_string(*at));
  }
  return out;
}

bool HasTable(DB& db, std::string_view name) {
  auto n = db.QueryInt(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                       {name});
  EXPECT_TRUE(n.has_value());
  return n && *n == 1;
}

// Writes a database at schema version 1 as an older runner left it, with one root.
void WriteVersion1(const fs::path& dir, std::string_view extra_sql = "") {
  fs::create_directories(dir);
  auto conn = sqlite::Conn::Open((dir / "index.db").string());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto st = conn->Exec(R"sql(
    CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);
    CREATE TABLE roots (id INTEGER PRIMARY KEY, path TEXT UNIQUE NOT NULL, added_at INTEGER NOT NULL);
    CREATE TABLE files (id INTEGER PRIMARY KEY,
      root_id INTEGER NOT NULL REFERENCES roots(id) ON DELETE CASCADE, rel_path TEXT NOT NULL,
      size INTEGER NOT NULL, mtime_unix INTEGER NOT NULL, sha256 TEXT NOT NULL, kind TEXT NOT NULL,
      first_seen_ns INTEGER NOT NULL, last_seen_ns INTEGER NOT NULL, missing_since_ns INTEGER,
      UNIQUE(root_id, rel_path));
    CREATE INDEX idx_files_sha256 ON files(sha256);
    CREATE TABLE scans (id INTEGER PRIMARY KEY, root_id INTEGER NOT NULL,
      started_at INTEGER NOT NULL, finished_at INTEGER, files_seen INTEGER NOT NULL DEFAULT 0,
      bytes_seen INTEGER NOT NULL DEFAULT 0, hashed INTEGER NOT NULL DEFAULT 0,
      skipped INTEGER NOT NULL DEFAULT 0, marked_missing INTEGER NOT NULL DEFAULT 0,
      status TEXT NOT NULL);
    INSERT INTO schema_migrations VALUES (1, 111);
    INSERT INTO roots VALUES (1, '/old/root', 222);
  )sql");
  ASSERT_TRUE(st) << st.error().Text();
  if (!extra_sql.empty()) {
    ASSERT_TRUE(conn->Exec(extra_sql));
  }
}

TEST(Open, FreshDirectoryIsCreatedAndMigratedToVersion4) {
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "data" / "nested";
  mode_t old = ::umask(0);  // shows that the mode is 0755 itself, not just what the umask left
  auto db = Open(ctx, dir);
  ::umask(old);
  ASSERT_TRUE(db) << db.error().Text();

  EXPECT_TRUE(fs::exists(dir / "index.db"));
  for (const fs::path& d : {tmp.path() / "data", dir}) {
    struct stat sb {};
    ASSERT_EQ(::stat(d.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0755u) << d;
  }
  EXPECT_EQ(Migrations(**db), "1@now 2@now 3@now 4@now");
  for (auto t :
       {"roots", "files", "scans", "announced_blobs", "sync_state", "diary_events", "pull_parts"}) {
    EXPECT_TRUE(HasTable(**db, t)) << t;
  }
  EXPECT_EQ((*db)->QueryInt(ctx,
                            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                            "name = 'idx_files_sha256' AND tbl_name = 'files'"),
            1);
}

TEST(Open, SetsWalForeignKeysAndBusyTimeout) {
  testing::TempDir tmp;
  auto db = Open(ctx, tmp.path());
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(
      (*db)->QueryInt(ctx, "SELECT COUNT(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"),
      1);
  EXPECT_EQ((*db)->QueryInt(ctx, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ((*db)->QueryInt(ctx, "PRAGMA busy_timeout"), 5000);
}

TEST(Open, ReopenKeepsDataAndAppliesNothing) {
  testing::TempDir tmp;
  {
    auto db = Open(ctx, tmp.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->AddRoot(ctx, "/r", 5));
    ASSERT_TRUE((*db)->Exec(ctx, "UPDATE schema_migrations SET applied_at = 7"));
  }
  auto db = Open(ctx, tmp.path());
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(Migrations(**db), "1@7 2@7 3@7 4@7");
  auto roots = (*db)->ListRoots(ctx);
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->size(), 1u);
}

TEST(Open, Version1DatabaseGetsOnlyVersions2To4) {
  testing::TempDir tmp;
  WriteVersion1(
      tmp.path(),
      "INSERT INTO files(root_id, rel_path, size, mtime_unix, sha256, kind, first_seen_ns, "
      "last_seen_ns) VALUES(1, 'a.jpg', 5, 100, 'h', 'image', 7000000000, 9000000000)");
  auto db = Open(ctx, tmp.path());
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(Migrations(**db), "1@111 2@now 3@now 4@now");
  // An older row's hash was taken no earlier than it was first seen.
  auto row = (*db)->GetFile(ctx, 1, "a.jpg");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->HashedAtNs, 7000000000);
  EXPECT_TRUE(HasTable(**db, "announced_blobs"));
  EXPECT_TRUE(HasTable(**db, "pull_parts"));
  auto roots = (*db)->ListRoots(ctx);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].Path, "/old/root");
}

TEST(Open, NewerDatabaseIsUsedUnchanged) {
  testing::TempDir tmp;
  WriteVersion1(tmp.path(), "INSERT INTO schema_migrations VALUES (7, 333)");
  auto db = Open(ctx, tmp.path());
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(Migrations(**db), "1@111 7@333");
  EXPECT_FALSE(HasTable(**db, "announced_blobs"));
}

// A caller's retry loop reads the class; the SQLite code stays reachable beneath it.
TEST(SqliteError, ClassSaysWhetherRetryCanHelp) {
  struct Case {
    int rc;
    std::optional<base::Retry> want;
  };
  const Case cases[] = {
      {SQLITE_BUSY, base::Retry::may_help},  {SQLITE_LOCKED_SHAREDCACHE, base::Retry::may_help},
      {SQLITE_FULL, base::Retry::after_fix}, {SQLITE_READONLY_DBMOVED, base::Retry::after_fix},
      {SQLITE_MISUSE, base::Retry::never},   {SQLITE_CONSTRAINT_UNIQUE, std::nullopt},
  };
  for (const Case& c : cases) {
    const base::Error err = base::Wrapf(sqlite::MakeError(nullptr, c.rc), "saving files");
    EXPECT_EQ(err.Text(), std::string("saving files: ") + sqlite3_errstr(c.rc));
    EXPECT_EQ(sqlite::ErrorCode(err), c.rc & 0xff);
    const base::Retry* got = err.As<base::Retry>();
    ASSERT_EQ(got != nullptr, c.want.has_value()) << err.Text();
    if (got) {
      EXPECT_EQ(*got, *c.want) << err.Text();
    }
  }
}

TEST(Open, FailedMigrationRollsBackAndIsRetriedNextTime) {
  testing::TempDir tmp;
  // An index named like the last table of version 2 makes that version's block fail after
  // its first two tables were created.
  WriteVersion1(tmp.path(), "CREATE INDEX diary_events ON roots(added_at)");
  auto db = Open(ctx, tmp.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "opening index " + (tmp.path() / "index.db").string() +
                                   ": migration 2: there is already an index named diary_events");
  EXPECT_EQ(sqlite::ErrorCode(db.error()), 1 /* SQLITE_ERROR */);

  {
    auto conn = sqlite::Conn::Open((tmp.path() / "index.db").string());
    ASSERT_TRUE(conn);
    auto n = conn->Prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('announced_blobs', 'sync_state')");
    ASSERT_TRUE(n);
    ASSERT_EQ(n->Step(), true);
    EXPECT_EQ(n->Int(0), 0) << "version 2 was only partly rolled back";
    n->Reset();
    ASSERT_TRUE(conn->Exec("DROP INDEX diary_events"));
  }
  auto again = Open(ctx, tmp.path());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Migrations(**again), "1@111 2@now 3@now 4@now");
}

TEST(Open, Errors) {
  testing::TempDir tmp;
  tmp.Write("plainfile", "x");
  auto under_file = Open(ctx, tmp.path() / "plainfile" / "data");
  ASSERT_FALSE(under_file);
  EXPECT_THAT(under_file.error().Text(), HasSubstr("mkdir "));

  tmp.Write("garbage/index.db", std::string(4096, 'g'));
  auto garbage = Open(ctx, tmp.path() / "garbage");
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().Text(), HasSubstr("not a database"));

  // A configuration without a data directory must not put an index in whatever directory the
  // command happens to run in.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto no_dir = Open(ctx, "");
  fs::current_path(cwd);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Text(), "mkdir : No such file or directory");
  EXPECT_FALSE(fs::exists(tmp.path() / "index.db"));

  // SQLite's own message does not say which file it could not open.
  fs::create_directories(tmp.path() / "dir-in-the-way" / "index.db");
  auto unopenable = Open(ctx, tmp.path() / "dir-in-the-way");
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().Text(), "opening index " +
                                           (tmp.path() / "dir-in-the-way" / "index.db").string() +
                                           ": unable to open database file");

  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  auto canceled = Open(cctx, tmp.path() / "fresh");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled()));
}

// Another process holds the database locked while we open it: the busy timeout must already
// be in force when write-ahead logging is switched on, or the open fails at once with
// "database is locked". (The holder lets go after a moment; the open waits for it.)
TEST(Open, WaitsForALockHeldWhileOpening) {
  testing::TempDir tmp;
  auto holder = sqlite::Conn::Open((tmp.path() / "index.db").string());
  ASSERT_TRUE(holder) << holder.error().Text();
  ASSERT_TRUE(holder->Exec(
      "PRAGMA journal_mode=DELETE; CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1)"));
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(holder->Exec("COMMIT"));
  });
  auto db = Open(ctx, tmp.path());
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(
      (*db)->QueryInt(ctx, "SELECT COUNT(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"),
      1);
}

class TxTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    root_ = AddRoot("/r");
  }
  File NewFile(std::string rel) { return IndexTest::NewFile(root_, std::move(rel)); }

  std::int64_t root_ = 0;
};

TEST_F(TxTest, CommitsOnSuccessRollsBackOnError) {
  const base::Error boom = base::Error::Sentinel("boom");
  Status failed = db_->tx(ctx, [&](Tx& tx) -> Status {
    if (auto st = tx.ApplySeenTx(ctx, NewFile("gone")); !st) return st;
    return base::Fail(boom);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(boom));
  EXPECT_TRUE(NoRow(root_, "gone"));

  ASSERT_TRUE(db_->tx(ctx, [&](Tx& tx) { return tx.ApplySeenTx(ctx, NewFile("kept")); }));
  auto kept = db_->GetFile(ctx, root_, "kept");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Size, 3);

  // The connection is usable again after both outcomes.
  EXPECT_EQ(db_->LiveCount(ctx, root_), 1);
}

TEST_F(TxTest, InsideTheTransactionOnlyTxReachesTheIndex) {
  // The connection's lock is not recursive: a DB operation on the transaction's own thread
  // fails at once rather than waiting for the transaction that waits for it. Run on a task
  // of its own, so that a regression shows as a failure instead of a hung test.
  std::promise<Status> result;
  std::jthread task([&] {
    result.set_value(db_->tx(ctx, [&](Tx& tx) -> Status {
      if (auto st = tx.ApplySeenTx(ctx, NewFile("x")); !st) return st;
      auto viaTx = tx.GetFile(ctx, root_, "x");
      EXPECT_TRUE(viaTx && *viaTx) << "the transaction sees its own writes";
      const std::string nested =
          "index operation called inside a transaction on its own thread; use the transaction's Tx";
      auto count = db_->LiveCount(ctx, root_);
      EXPECT_FALSE(count);
      if (!count) {
        EXPECT_EQ(count.error().Text(), nested);
      }
      auto announced =
          db_->MarkAnnounced(ctx, std::vector<AnnounceCandidate>{{"h", 1, "k", "p"}}, 1);
      EXPECT_FALSE(announced);
      auto closed = db_->Close();
      EXPECT_FALSE(closed);
      if (!closed) {
        EXPECT_EQ(closed.error().Text(), nested);
      }
      return {};
    }));
  });
  auto done = result.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlocked";
  EXPECT_TRUE(done.get());
  EXPECT_EQ(db_->AnnouncedCount(ctx), 0);
  EXPECT_EQ(db_->LiveCount(ctx, root_), 1);
}

TEST_F(TxTest, CancellationStopsBeforeAndDuringTheTransaction) {
  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  bool ran = false;
  Status before = db_->tx(cctx, [&](Tx&) -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(base::ErrCanceled()));
  EXPECT_FALSE(ran);

  auto [c2, cancel2] = base::WithCancel(ctx);
  Status during = db_->tx(c2, [&](Tx& tx) -> Status {
    if (auto st = tx.ApplySeenTx(c2, NewFile("first")); !st) return st;
    cancel2();
    return tx.ApplySeenTx(c2, NewFile("second"));
  });
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().Text(), "context canceled");
  EXPECT_EQ(db_->RootFileCount(ctx, root_), 0) << "the first insert was not rolled back";
}

TEST_F(TxTest, LongQueryIsInterruptedWhenTheContextEnds) {
  auto [dctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(20), real_clock);
  // Counts far more rows than could finish before the deadline.
  auto n = db_->QueryInt(dctx,
                         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                         "WHERE i < 4000000000000) SELECT COUNT(*) FROM c");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrDeadlineExceeded())) << n.error().Text();
  // The connection still works for others.
  EXPECT_EQ(db_->LiveCount(ctx, root_), 0);
}

TEST_F(TxTest, InterruptedWriteEndsTheWholeTransaction) {
  // SQLite rolls the transaction back when a write inside it is interrupted. Even a function
  // that ignores that error must not get its later writes committed one by one.
  Status st = db_->tx(ctx, [&](Tx& tx) -> Status {
    EXPECT_TRUE(tx.ApplySeenTx(ctx, NewFile("before")));
    auto [dctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(20), real_clock);
    Status big = tx.Exec(dctx,
                         "INSERT INTO sync_state(key, value) WITH RECURSIVE c(i) AS (SELECT 1 "
                         "UNION ALL SELECT i + 1 FROM c WHERE i < 4000000000000) "
                         "SELECT 'k' || i, '' FROM c",
                         {});
    EXPECT_FALSE(big);
    EXPECT_TRUE(!big && big.error().Is(base::ErrDeadlineExceeded()));
    Status after = tx.ApplySeenTx(ctx, NewFile("after"));
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().Text(), "transaction is no longer active");
    }
    return {};
  });
  EXPECT_FALSE(st) << "a commit of nothing must not report success";
  EXPECT_EQ(db_->RootFileCount(ctx, root_), 0);
  EXPECT_EQ(db_->QueryInt(ctx, "SELECT COUNT(*) FROM sync_state"), 0);
}

TEST_F(TxTest, ClosedIndexFailsCleanly) {
  ASSERT_TRUE(db_->Close());
  ASSERT_TRUE(db_->Close());
  auto n = db_->LiveCount(ctx, root_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "index is closed");
}

TEST_F(TxTest, TwoTasksShareOneDB) {
  // One task commits batches of new rows while another reads and writes link state; every
  // statement is serialised on the single connection, so nothing fails or interleaves.
  constexpr int kBatches = 40;
  constexpr int kPerBatch = 25;
  std::atomic<bool> writer_done{false};
  std::vector<std::string> errors;
  std::mutex errors_mu;
  auto report = [&](const base::Error& e) {
    std::lock_guard lock(errors_mu);
    errors.push_back(e.Text());
  };

  std::jthread writer([&] {
    for (int b = 0; b < kBatches; ++b) {
      Status st = db_->tx(ctx, [&](Tx& tx) -> Status {
        for (int i = 0; i < kPerBatch; ++i) {
          if (auto s = tx.ApplySeenTx(ctx, NewFile(fmt::format("w/{}/{}", b, i))); !s) return s;
        }
        return {};
      });
      if (!st) report(st.error());
    }
    writer_done = true;
  });
  std::jthread other([&] {
    std::int64_t last = 0;
    for (int i = 1; !writer_done.load() || i <= 200; ++i) {
      if (auto st = db_->SetStateInt(ctx, "n", i); !st) report(st.error());
      auto live = db_->LiveCount(ctx, root_);
      if (!live) {
        report(live.error());
      } else {
        // Whole batches only: a reader never sees half a transaction.
        if (*live % kPerBatch != 0 || *live < last) report(base::Errorf("saw {} rows", *live));
        last = *live;
      }
    }
  });
  writer.join();
  other.join();
  EXPECT_THAT(errors, ::testing::IsEmpty());
  EXPECT_EQ(db_->LiveCount(ctx, root_), kBatches * kPerBatch);
  EXPECT_GE(db_->StateInt(ctx, "n").value_or(0), 200);
}

}  // namespace
}  // namespace mirevo::index
