// Link state, announce bookkeeping, diary, partial downloads and downloaded files.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "index/db.h"
#include "index/sqlite.h"
#include "index/sync_queries_internal.h"

namespace mirevo::index {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using StateTest = IndexTest;

// Channel, runner ID, sequence number and cursor share one key/value table of text. A key that was
// never written reads as an empty string, not as an error.
TEST_F(StateTest, TextAndIntegerValues) {
  EXPECT_EQ(db_->State(ctx_, kStateChannel), "");
  ASSERT_TRUE(db_->SetState(ctx_, kStateChannel, "c1"));
  ASSERT_TRUE(db_->SetState(ctx_, kStateChannel, "c2"));
  EXPECT_EQ(db_->State(ctx_, kStateChannel), "c2");
  // An empty value is stored as a row, not treated as a delete: channel and runner ID make two,
  // since overwriting c1 with c2 added none.
  ASSERT_TRUE(db_->SetState(ctx_, kStateRunnerID, ""));
  EXPECT_EQ(db_->QueryInt(ctx_, "SELECT COUNT(*) FROM sync_state"), 2);

  // Integers are kept as decimal text, so the same key can be read back through State and StateInt
  // alike.
  ASSERT_TRUE(db_->SetStateInt(ctx_, kStateServerSeq, -42));
  EXPECT_EQ(db_->State(ctx_, kStateServerSeq), "-42");
  EXPECT_EQ(db_->StateInt(ctx_, kStateServerSeq), -42);
  EXPECT_EQ(db_->StateInt(ctx_, "absent"), 0);

  struct Case {
    std::string stored;
    std::int64_t want;
  };
  // The whole string must be one decimal number that fits 64 bits, with at most one sign.
  // Everything else reads as 0: INT64_MAX + 1 is not clamped, and 12abc does not yield 12.
  const std::vector<Case> cases = {
      {"17", 17},
      {"+17", 17},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},  // out of range
      {"", 0},
      {"abc", 0},
      {"12abc", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1.5", 0},
      {"+-1", 0},
      {"+", 0},
      {"0x10", 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->SetState(ctx_, "k", c.stored));
    auto got = db_->StateInt(ctx_, "k");
    // Checked before the value is compared, so that an error is not mistaken for the 0 that
    // malformed text gives.
    ASSERT_TRUE(got) << "malformed values are never reported: " << got.error().Text();
    EXPECT_EQ(*got, c.want) << "stored " << c.stored;
  }
}

TEST_F(StateTest, ValuesWrittenTogetherAreAllOrNothing) {
  // This batch has to create the row for c. The trigger below fires on updates only, so it could
  // not refuse a first insert.
  const std::pair<std::string_view, std::int64_t> first[] = {{"a", 1}, {"b", 2}, {"c", 3}};
  ASSERT_TRUE(db_->SetStateInts(ctx_, first));
  EXPECT_EQ(db_->State(ctx_, "c"), "3");

  // The last write fails: the ones before it are taken back.
  ASSERT_TRUE(db_->Exec(ctx_,
                        "CREATE TRIGGER refuse_c BEFORE UPDATE ON sync_state WHEN NEW.key = 'c' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // Each value differs from the one stored before, so a write that survived the rollback would
  // show, for example as 10 under a.
  const std::pair<std::string_view, std::int64_t> second[] = {{"a", 10}, {"b", 20}, {"c", 30}};
  EXPECT_FALSE(db_->SetStateInts(ctx_, second));
  EXPECT_EQ(db_->State(ctx_, "a"), "1");
  EXPECT_EQ(db_->State(ctx_, "b"), "2");
  EXPECT_EQ(db_->State(ctx_, "c"), "3");
}

// AdvanceDiaryCursor returns the cursor in force after the call, the larger of the stored and the
// offered number: with 9 stored, 5 gives 9 and 12 gives 12.
TEST_F(StateTest, DiaryCursorNeverMovesBack) {
  EXPECT_EQ(db_->AdvanceDiaryCursor(ctx_, 9), 9);
  EXPECT_EQ(db_->State(ctx_, kStateDiaryCursor), "9");
  // Stored as "09" so that a rewrite of the same number would show.
  ASSERT_TRUE(db_->SetState(ctx_, kStateDiaryCursor, "09"));
  EXPECT_EQ(db_->AdvanceDiaryCursor(ctx_, 5), 9);
  EXPECT_EQ(db_->AdvanceDiaryCursor(ctx_, 9), 9);
  EXPECT_EQ(db_->State(ctx_, kStateDiaryCursor), "09") << "nothing is written when not advancing";
  EXPECT_EQ(db_->AdvanceDiaryCursor(ctx_, 12), 12);
  EXPECT_EQ(db_->State(ctx_, kStateDiaryCursor), "12");

  // Unreadable text counts as 0, as it does in StateInt, so 3 is an advance and the cursor does
  // not stay stuck on the bad value.
  ASSERT_TRUE(db_->SetState(ctx_, kStateDiaryCursor, "garbage"));
  EXPECT_EQ(db_->AdvanceDiaryCursor(ctx_, 3), 3);
}

using AnnounceTest = IndexTest;

// Candidates are grouped by hash across roots. For bbbb the relative paths are compared without
// their roots, so a/photo.jpg in /two beats z/photo.jpg in /one, and size 11 and kind other come
// from that same row.
TEST_F(AnnounceTest, OneCandidatePerHashWithTheSmallestPath) {
  std::int64_t r1 = AddRoot("/one");
  std::int64_t r2 = AddRoot("/two");
  // Same content in two folders; the row with the smaller path carries its own size and kind.
  Put(NewFile(r1, "z/photo.jpg", "bbbb", 10, "image"));
  // Size and kind differ on purpose from the other bbbb row; with equal values the test could not
  // tell which row they were taken from.
  Put(NewFile(r2, "a/photo.jpg", "bbbb", 11, "other"));
  Put(NewFile(r1, "m/x.pdf", "aaaa", 7, "document"));
  // This path sorts before m/x.pdf and would win for aaaa if missing rows took part in the choice.
  MarkMissing(Put(NewFile(r1, "0-missing.jpg", "aaaa", 1, "image")),
              5);  // missing rows never count
  // The only row for cccc is missing, so the hash yields no candidate at all.
  MarkMissing(Put(NewFile(r2, "gone.mp4", "cccc", 1, "video")), 5);
  Put(NewFile(r2, "d.txt", "dddd", 4, "document"));

  auto all = db_->PendingAdded(ctx_, 1000);
  ASSERT_TRUE(all);
  // The order is by hash, not by path. Resuming after the last hash of a batch depends on it.
  EXPECT_THAT(*all, ElementsAre(AnnounceCandidate{"aaaa", 7, "document", "m/x.pdf"},
                                AnnounceCandidate{"bbbb", 11, "other", "a/photo.jpg"},
                                AnnounceCandidate{"dddd", 4, "document", "d.txt"}));
  // The count is of hashes, not rows: six rows are stored, four are live, and those hold three
  // different hashes.
  EXPECT_EQ(db_->PendingAddedCount(ctx_), 3);
  auto first = db_->PendingAdded(ctx_, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);

  // Announcing works per hash, so both copies of bbbb leave the pending list although only
  // a/photo.jpg was named.
  ASSERT_TRUE(db_->MarkAnnounced(ctx_, std::span(*first), 777));
  EXPECT_EQ(db_->AnnouncedCount(ctx_), 2);
  auto rest = db_->PendingAdded(ctx_, 1000);
  ASSERT_TRUE(rest);
  EXPECT_THAT(*rest, ElementsAre(AnnounceCandidate{"dddd", 4, "document", "d.txt"}));
  EXPECT_EQ(db_->PendingAddedCount(ctx_), 1);
  // cccc has no live copy either, but it was never announced, and only announced hashes can be
  // lost.
  EXPECT_EQ(db_->PendingLostCount(ctx_), 0);
}

// A hash is lost when it is announced and no live row holds it. That covers aaaa, whose only row
// goes missing, and zzzz, which never had a row; bbbb stays because b1.jpg is live.
TEST_F(AnnounceTest, LostHashesAndClearing) {
  std::int64_t r = AddRoot("/r");
  std::int64_t a = Put(NewFile(r, "a.jpg", "aaaa"));
  Put(NewFile(r, "b1.jpg", "bbbb"));
  std::int64_t b2 = Put(NewFile(r, "b2.jpg", "bbbb"));
  std::vector<AnnounceCandidate> announced = {{"aaaa", 3, "image", "a.jpg"},
                                              {"bbbb", 3, "image", "b1.jpg"},
                                              {"zzzz", 3, "image", "never-live.jpg"}};
  ASSERT_TRUE(db_->MarkAnnounced(ctx_, announced, 100));

  MarkMissing(a, 200);   // its last live copy
  MarkMissing(b2, 200);  // another copy is still live
  auto lost = db_->PendingLost(ctx_, 1000);
  ASSERT_TRUE(lost);
  EXPECT_THAT(*lost, ElementsAre("aaaa", "zzzz"));
  EXPECT_EQ(db_->PendingLostCount(ctx_), 2);
  auto limited = db_->PendingLost(ctx_, 1);
  ASSERT_TRUE(limited);
  EXPECT_THAT(*limited, ElementsAre("aaaa"));

  ASSERT_TRUE(db_->ClearAnnounced(ctx_, *lost));
  EXPECT_EQ(db_->AnnouncedCount(ctx_), 1);
  EXPECT_EQ(db_->PendingLostCount(ctx_), 0);
  // aaaa is no longer announced, but its row is still missing, and pending hashes need a live row.
  EXPECT_EQ(db_->PendingAddedCount(ctx_), 0) << "a missing hash is not offered again";

  // Requeueing forgets the announcement, so the live b1.jpg makes bbbb pending again.
  ASSERT_TRUE(db_->RequeueAnnounce(ctx_, "bbbb"));
  auto again = db_->PendingAdded(ctx_, 10);
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, ElementsAre(AnnounceCandidate{"bbbb", 3, "image", "b1.jpg"}));

  // Empty lists do nothing, even where no transaction could be opened.
  ASSERT_TRUE(db_->Close());
  EXPECT_TRUE(db_->MarkAnnounced(ctx_, {}, 1));
  EXPECT_TRUE(db_->ClearAnnounced(ctx_, {}));
  EXPECT_TRUE(db_->RecordDiaryEvents(ctx_, {}, 1));
}

TEST_F(AnnounceTest, BatchesResumeAfterTheLastHashOfTheBatchBefore) {
  std::int64_t r = AddRoot("/r");
  for (const char* h : {"a1", "a2", "a3", "a4", "a5"}) Put(NewFile(r, std::string(h) + ".jpg", h));
  // The limit applies after announced hashes are left out: a batch of 2 after a1 skips a2 and is
  // still full with a3 and a4.
  ASSERT_TRUE(db_->MarkAnnounced(ctx_, std::vector<AnnounceCandidate>{{"a2", 3, "image", "x"}}, 1));
  auto next = db_->PendingAdded(ctx_, 2, "a1");
  ASSERT_TRUE(next);
  EXPECT_THAT(*next, ElementsAre(AnnounceCandidate{"a3", 3, "image", "a3.jpg"},
                                 AnnounceCandidate{"a4", 3, "image", "a4.jpg"}));
  next = db_->PendingAdded(ctx_, 2, "a4");
  ASSERT_TRUE(next);
  EXPECT_THAT(*next, ElementsAre(AnnounceCandidate{"a5", 3, "image", "a5.jpg"}));

  // No file has these hashes, so both are lost at once. a2 is announced too, but its file is live
  // and keeps it out of the lists below.
  ASSERT_TRUE(db_->MarkAnnounced(
      ctx_, std::vector<AnnounceCandidate>{{"l1", 1, "image", "p"}, {"l2", 1, "image", "p"}}, 1));
  // The resume hash is exclusive: l1 itself is not returned again. Without that argument the list
  // starts at the beginning.
  auto lost = db_->PendingLost(ctx_, 10, "l1");
  ASSERT_TRUE(lost);
  EXPECT_THAT(*lost, ElementsAre("l2"));
  lost = db_->PendingLost(ctx_, 10);
  ASSERT_TRUE(lost);
  EXPECT_THAT(*lost, ElementsAre("l1", "l2"));
}

// The plans of the announce queries on a fresh index (no ANALYZE statistics, as the runner
// leaves it): every access to files goes through idx_files_sha256, the batch queries seek past
// the previous batch, and nothing sorts the whole table.
TEST_F(AnnounceTest, QueriesUseTheHashIndex) {
  // SetUp has already created the tables and indexes in this file, so a second connection plans
  // against the real schema.
  auto conn = sqlite::Conn::Open((tmp_.path() / "index.db").string());
  ASSERT_TRUE(conn) << conn.error().Text();
  // Returns the plan as one line per step. EXPLAIN QUERY PLAN does not run the statement, so its
  // parameters can stay unbound.
  auto plan = [&](std::string_view sql) {
    std::string out;
    auto stmt = conn->Prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    EXPECT_TRUE(stmt) << stmt.error().Text();
    if (!stmt) return out;
    for (;;) {
      auto more = stmt->Step();
      EXPECT_TRUE(more) << more.error().Text();
      if (!more || !*more) return out;
      // Column 3 is the readable description of the step; the columns before it hold numbers.
      out += stmt->Text(3) + "\n";
    }
  };
  struct Case {
    std::string_view sql;
    std::string want;
  };
  // Whole plans are compared, so an added sort step or a scan in place of a search fails the test.
  // Batch queries seek with sha256>?, while the counts have no starting point and walk an entire
  // index. The wording is SQLite's own and can change with the library even when the queries do
  // not.
  const Case cases[] = {
      {detail::kPendingAddedSQL,
       "SEARCH f USING INDEX idx_files_sha256 (sha256>?)\n"
       "CORRELATED SCALAR SUBQUERY 1\n"
       "SEARCH a USING COVERING INDEX sqlite_autoindex_announced_blobs_1 (sha256=?)\n"},
      {detail::kPendingLostSQL,
       "SEARCH a USING COVERING INDEX sqlite_autoindex_announced_blobs_1 (sha256>?)\n"
       "CORRELATED SCALAR SUBQUERY 1\n"
       "SEARCH f USING INDEX idx_files_sha256 (sha256=?)\n"},
      {detail::kPendingAddedCountSQL,
       "CO-ROUTINE (subquery-2)\n"
       "SCAN f USING INDEX idx_files_sha256\n"
       "CORRELATED SCALAR SUBQUERY 1\n"
       "SEARCH a USING COVERING INDEX sqlite_autoindex_announced_blobs_1 (sha256=?)\n"
       "SCAN (subquery-2)\n"},
      {detail::kPendingLostCountSQL,
       "SCAN a USING COVERING INDEX sqlite_autoindex_announced_blobs_1\n"
       "CORRELATED SCALAR SUBQUERY 1\n"
       "SEARCH f USING INDEX idx_files_sha256 (sha256=?)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.sql), c.want) << c.sql;
}

TEST_F(AnnounceTest, MarkAnnouncedOverwritesAndIsAllOrNothing) {
  ASSERT_TRUE(
      db_->MarkAnnounced(ctx_, std::vector<AnnounceCandidate>{{"h", 1, "image", "old"}}, 100));
  // Every field but the hash changes, so the single matching row below proves that all columns
  // were overwritten.
  ASSERT_TRUE(
      db_->MarkAnnounced(ctx_, std::vector<AnnounceCandidate>{{"h", 2, "video", "new"}}, 200));
  EXPECT_EQ(
      db_->QueryInt(ctx_,
                    "SELECT COUNT(*) FROM announced_blobs WHERE sha256 = 'h' AND size = 2 AND "
                    "kind = 'video' AND rel_path = 'new' AND announced_at_ns = 200"),
      1);

  // A trigger makes the second entry fail; the first must not stay behind.
  ASSERT_TRUE(db_->Exec(ctx_,
                        "CREATE TRIGGER refuse BEFORE INSERT ON announced_blobs WHEN NEW.sha256 = "
                        "'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The good entry comes first so that it is already written when the bad one fails. A count of 1,
  // for h alone, shows that it was rolled back.
  Status st = db_->MarkAnnounced(
      ctx_, std::vector<AnnounceCandidate>{{"good", 1, "image", "g"}, {"bad", 1, "image", "b"}},
      300);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refused");
  EXPECT_EQ(db_->AnnouncedCount(ctx_), 1);
}

using DiaryTest = IndexTest;

// An event is identified by its seq. A repeated seq is skipped without an error, so overlapping
// pages can be recorded again.
TEST_F(DiaryTest, FirstCopyWins) {
  std::vector<DiaryRecord> page1 = {{1, "blob.added", "s1", R"({"a":1})", "2024-01-01T00:00:00Z"},
                                    {2, "blob.removed", "s2", "{}", "2024-01-02T00:00:00Z"}};
  ASSERT_TRUE(db_->RecordDiaryEvents(ctx_, page1, 100));
  // Seq 2 returns with other contents to reveal any overwrite, and seq 3 follows it to show that a
  // duplicate does not stop the rest of the page.
  std::vector<DiaryRecord> page2 = {{2, "changed", "other", "{}", "later"},
                                    {3, "blob.added", "s3", "{}", "2024-01-03T00:00:00Z"}};
  ASSERT_TRUE(db_->RecordDiaryEvents(ctx_, page2, 200));

  EXPECT_EQ(db_->QueryInt(ctx_, "SELECT COUNT(*) FROM diary_events"), 3);
  EXPECT_EQ(db_->QueryInt(ctx_,
                          "SELECT COUNT(*) FROM diary_events WHERE seq = 2 AND kind = "
                          "'blob.removed' AND subject = 's2' AND at = '2024-01-02T00:00:00Z' AND "
                          "recorded_at_ns = 100"),
            1);
  EXPECT_EQ(db_->QueryInt(
                ctx_, "SELECT COUNT(*) FROM diary_events WHERE seq = 1 AND payload = '{\"a\":1}'"),
            1);
  EXPECT_EQ(db_->QueryInt(ctx_, "SELECT recorded_at_ns FROM diary_events WHERE seq = 3"), 200);
}

using PullTest = IndexTest;

// Oldest first, with ties broken by path: a and b share 20, and c comes last because adding it
// again moved its time from 10 to 30.
TEST_F(PullTest, PartsAreListedByAgeThenPath) {
  ASSERT_TRUE(db_->AddPullPart(ctx_, "/in/c.part", 10));
  ASSERT_TRUE(db_->AddPullPart(ctx_, "/in/b.part", 20));
  ASSERT_TRUE(db_->AddPullPart(ctx_, "/in/a.part", 20));
  ASSERT_TRUE(db_->AddPullPart(ctx_, "/in/c.part", 30));  // refreshed
  auto parts = db_->PullParts(ctx_);
  ASSERT_TRUE(parts);
  EXPECT_THAT(*parts, ElementsAre("/in/a.part", "/in/b.part", "/in/c.part"));

  ASSERT_TRUE(db_->RemovePullPart(ctx_, "/in/b.part"));
  // Removing a path that is not listed succeeds.
  ASSERT_TRUE(db_->RemovePullPart(ctx_, "/in/never"));
  parts = db_->PullParts(ctx_);
  ASSERT_TRUE(parts);
  EXPECT_THAT(*parts, ElementsAre("/in/a.part", "/in/c.part"));
}

// RecordDownloaded writes the row found by root and path, sets the ID in the caller's record and
// drops the announcement of the new hash, all in one transaction.
TEST_F(PullTest, RecordDownloadedRevivesAMissingRowAndRequeuesItsHash) {
  std::int64_t r = AddRoot("/inbox");
  std::int64_t id = Put(NewFile(r, "2024/01/a.jpg", "old", 1, "image", 100));
  MarkMissing(id, 150);
  // The hash keep is the control: only the announcement of the downloaded hash may go.
  ASSERT_TRUE(db_->MarkAnnounced(
      ctx_, std::vector<AnnounceCandidate>{{"new", 9, "image", "x.jpg"}, {"keep", 1, "image", "k"}},
      160));

  File got = NewFile(r, "2024/01/a.jpg", "new", 9, "image", 200);
  ASSERT_TRUE(db_->RecordDownloaded(ctx_, got));
  EXPECT_EQ(got.ID, id);
  File row = Get(r, "2024/01/a.jpg");
  EXPECT_EQ(row.ID, id);
  EXPECT_EQ(row.SHA256, "new");
  EXPECT_EQ(row.Size, 9);
  // The existing row keeps its first sighting of 100 although the record passed in says 200; only
  // the last sighting moves.
  EXPECT_EQ(row.FirstSeenNs, 100);
  EXPECT_EQ(row.LastSeenNs, 200);
  EXPECT_EQ(row.MissingSinceNs, std::nullopt);
  EXPECT_EQ(db_->AnnouncedCount(ctx_), 1);
  auto pending = db_->PendingAdded(ctx_, 10);
  ASSERT_TRUE(pending);
  EXPECT_THAT(*pending, ElementsAre(AnnounceCandidate{"new", 9, "image", "2024/01/a.jpg"}));

  // A new path is inserted, and the record learns its row; a stale ID does not redirect it.
  File fresh = NewFile(r, "2024/02/b.jpg", "other", 4, "image", 300);
  fresh.ID = id;
  ASSERT_TRUE(db_->RecordDownloaded(ctx_, fresh));
  EXPECT_NE(fresh.ID, id);
  EXPECT_EQ(Get(r, "2024/02/b.jpg").ID, fresh.ID);
  EXPECT_EQ(Get(r, "2024/01/a.jpg").SHA256, "new");
}

TEST_F(PullTest, RecordDownloadedIsAllOrNothing) {
  std::int64_t r = AddRoot("/inbox");
  // The delete trigger fires per row, so h must be announced or the last step would have nothing
  // to refuse.
  ASSERT_TRUE(db_->MarkAnnounced(ctx_, std::vector<AnnounceCandidate>{{"h", 1, "image", "p"}}, 1));
  // The last step (forgetting the announce) fails after the row was written.
  ASSERT_TRUE(db_->Exec(ctx_,
                        "CREATE TRIGGER refuse BEFORE DELETE ON announced_blobs "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  File f = NewFile(r, "a.jpg", "h");
  Status st = db_->RecordDownloaded(ctx_, f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refused");
  // The caller's record must not keep the ID of a row that was rolled back.
  EXPECT_EQ(f.ID, 0);
  EXPECT_EQ(db_->RootFileCount(ctx_, r), 0);
  EXPECT_EQ(db_->AnnouncedCount(ctx_), 1);

  // SQLite leaves foreign keys unenforced by default, so this also proves that the index turns
  // them on. The trigger is still in place; getting this error instead of its text shows that
  // writing the row fails before the announcement is touched.
  File orphan = NewFile(/*root=*/999, "a.jpg", "h");
  st = db_->RecordDownloaded(ctx_, orphan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace mirevo::index
