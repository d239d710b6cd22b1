// Roots, file rows, scans and statistics.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "index/db.h"
#include "index/sqlite.h"

namespace mirevo::index {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Relative paths of a FilesUnder result, in order.
std::vector<std::string> Paths(const Result<std::vector<File>>& files) {
  // A check that does not stop the test, since gtest's ASSERT macros need a function returning
  // void. A failed query is reported here and then yields an empty list, so the guard below must
  // stay: the result holds no files to walk.
  EXPECT_TRUE(files) << files.error().Text();
  std::vector<std::string> out;
  if (files) {
    for (const File& f : *files) out.push_back(f.RelPath);
  }
  return out;
}

using RootsTest = IndexTest;

TEST_F(RootsTest, AddListRemove) {
  // "/b" goes in first so that ID order and path order disagree; added the other way round, the
  // order checks below would pass for either.
  std::int64_t b = AddRoot("/b");
  std::int64_t a = AddRoot("/a");
  auto roots = db_->ListRoots(ctx_);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ((*roots)[0].ID, b) << "ordered by ID, not path";
  EXPECT_EQ((*roots)[0].Path, "/b");
  EXPECT_EQ((*roots)[0].AddedAt, 1);
  EXPECT_EQ((*roots)[1].ID, a);

  // The unique path in the table refuses the second "/a". SQLite's extended code for this is 2067,
  // and ErrorCode gives its low byte: 2067 & 0xff = 19.
  auto dup = db_->AddRoot(ctx_, "/a", 2);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "UNIQUE constraint failed: roots.path");
  EXPECT_EQ(sqlite::ErrorCode(dup.error()), 19 /* SQLITE_CONSTRAINT */);

  // The value says whether a root was removed. A path with no root is a plain false, not an error,
  // so a repeated removal is harmless.
  EXPECT_EQ(db_->RemoveRoot(ctx_, "/a/"), false) << "paths match exactly";
  EXPECT_EQ(db_->RemoveRoot(ctx_, "/a"), true);
  EXPECT_EQ(db_->RemoveRoot(ctx_, "/a"), false);
  roots = db_->ListRoots(ctx_);
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->size(), 1u);
}

TEST_F(RootsTest, RemoveRootCascadesFilesButKeepsScans) {
  std::int64_t gone = AddRoot("/gone");
  std::int64_t stays = AddRoot("/stays");
  Put(NewFile(gone, "a.jpg"));
  // One live and one missing row, because RootFileCount includes both: it gives 2 before the
  // removal, and the cascade has to take both.
  MarkMissing(Put(NewFile(gone, "b.jpg")), 50);
  Put(NewFile(stays, "c.jpg"));
  auto scan = db_->StartScan(ctx_, gone, 1000);
  ASSERT_TRUE(scan);
  // After the scan's ID come the finish time, files, bytes, hashed, skipped and marked missing:
  // here two files of three bytes each, both hashed.
  ASSERT_TRUE(db_->FinishScan(ctx_, *scan, 1010, 2, 6, 2, 0, 0, "completed"));
  EXPECT_EQ(db_->RootFileCount(ctx_, gone), 2);

  // The file rows go through the foreign key's ON DELETE CASCADE, which SQLite obeys only on a
  // connection with foreign_keys switched on.
  ASSERT_EQ(db_->RemoveRoot(ctx_, "/gone"), true);
  EXPECT_EQ(db_->RootFileCount(ctx_, gone), 0);
  EXPECT_EQ(db_->RootFileCount(ctx_, stays), 1);
  // The scan outlives its root, so its root_id now names no row in roots; a join from scans to
  // roots would lose it.
  EXPECT_EQ(db_->QueryInt(ctx_, "SELECT COUNT(*) FROM scans WHERE root_id = ?", {gone}), 1);
  EXPECT_EQ(db_->LastScanAt(ctx_, 0), 1000) << "a removed root's scan still counts for all roots";
}

using FilesTest = IndexTest;

TEST_F(FilesTest, ApplySeenInsertsAndUpdatesKeepingIdentity) {
  std::int64_t r = AddRoot("/r");
  EXPECT_TRUE(NoRow(r, "a.jpg")) << "no row is not an error";

  // The last argument, 100, ends up as both first-seen and last-seen time.
  File f = NewFile(r, "a.jpg", "h1", 10, "image", 100);
  f.MtimeUnix = 1234;
  f.HashedAtNs = 90;
  std::int64_t id = Put(f);
  ASSERT_NE(id, 0);
  // Only the copy gets the row's ID. ApplySeenTx updates when the ID is set and inserts otherwise,
  // so f must stay without one for the duplicate insert at the end.
  File want = f;
  want.ID = id;
  EXPECT_EQ(Get(r, "a.jpg"), want);

  // Made missing first, so that the update below has a missing time to clear.
  MarkMissing(id, 150);
  // The path and the first-seen time 999 are decoys: the update must drop them, while hash, size,
  // kind, times of change, sight and hashing are taken over.
  File upd = NewFile(r, "ignored/path", "h2", 20, "video", 999);
  upd.ID = id;
  upd.RootID = r + 100;  // root, path and first-seen of an existing row never change
  upd.MtimeUnix = 5678;
  upd.LastSeenNs = 200;
  upd.HashedAtNs = 190;
  ASSERT_TRUE(db_->tx(ctx_, [&](Tx& tx) { return tx.ApplySeenTx(ctx_, upd); }));
  // The lookup goes by the old root and path, so finding the row at all shows that neither moved.
  File got = Get(r, "a.jpg");
  EXPECT_EQ(got.HashedAtNs, 190);
  EXPECT_EQ(got.ID, id);
  EXPECT_EQ(got.SHA256, "h2");
  EXPECT_EQ(got.Size, 20);
  EXPECT_EQ(got.Kind, "video");
  EXPECT_EQ(got.MtimeUnix, 5678);
  EXPECT_EQ(got.FirstSeenNs, 100);
  EXPECT_EQ(got.LastSeenNs, 200);
  EXPECT_EQ(got.MissingSinceNs, std::nullopt) << "seen again means live again";

  // A second insert at the same path violates the one-row-per-path rule.
  Status dup = db_->tx(ctx_, [&](Tx& tx) { return tx.ApplySeenTx(ctx_, f); });
  EXPECT_FALSE(dup);
}

TEST_F(FilesTest, TouchAndMarkMissingTx) {
  std::int64_t r = AddRoot("/r");
  std::int64_t id = Put(NewFile(r, "a"));
  MarkMissing(id, 300);
  MarkMissing(id, 400);
  EXPECT_EQ(Get(r, "a").MissingSinceNs, 300) << "an already missing row keeps its first time";

  const std::int64_t live = Put(NewFile(r, "b"));
  // Left out of the list below, to show that the touch is limited to the IDs given.
  Put(NewFile(r, "c"));
  const std::int64_t ids[] = {id, live};
  // One call takes a missing and a live row: the first comes back to life, the second only gets a
  // newer time.
  ASSERT_TRUE(db_->tx(ctx_, [&](Tx& tx) { return tx.TouchSeenTx(ctx_, ids, 500); }));
  File f = Get(r, "a");
  EXPECT_EQ(f.LastSeenNs, 500);
  EXPECT_EQ(f.MissingSinceNs, std::nullopt);
  EXPECT_EQ(Get(r, "b").LastSeenNs, 500);
  EXPECT_NE(Get(r, "c").LastSeenNs, 500) << "a row not named keeps its time";
  // An empty list of IDs succeeds and touches nothing.
  EXPECT_TRUE(db_->tx(ctx_, [&](Tx& tx) { return tx.TouchSeenTx(ctx_, {}, 700); }));
  // The touch cleared the time 300, so this counts as a new disappearance and takes its own time.
  MarkMissing(id, 600);
  EXPECT_EQ(Get(r, "a").MissingSinceNs, 600);
}

// The stamp a scan looks up is the row's, live or missing, and only at exactly its path.
TEST_F(FilesTest, GetStampTxMatchesTheRow) {
  const std::int64_t r = AddRoot("/r");
  // The same relative path under a second root, with size 3 instead of 42, so a lookup that
  // ignored the root could be noticed.
  const std::int64_t other = AddRoot("/other");
  File f = NewFile(r, "a/b.jpg", "h", 42);
  f.HashedAtNs = 77;
  const std::int64_t id = Put(f);
  Put(NewFile(other, "a/b.jpg"));
  const std::int64_t gone = Put(NewFile(r, "gone.jpg"));
  MarkMissing(gone, 50);
  // The transaction's function can return only a Status, so the stamp leaves through a captured
  // variable. An empty result means no row; a failed lookup also fails the check.
  auto stamp = [&](std::int64_t root, std::string_view rel) {
    std::optional<FileStamp> out;
    EXPECT_TRUE(db_->tx(ctx_, [&](Tx& tx) -> Status {
      auto got = tx.GetStampTx(ctx_, root, rel);
      if (!got) return base::Fail(got.error());
      out = *got;
      return {};
    }));
    return out;
  };
  // The fields are ID, size, modification time, hash time and whether the row is live.
  EXPECT_EQ(stamp(r, "a/b.jpg"), (FileStamp{id, 42, 1700000000, 77, true}));
  EXPECT_EQ(stamp(r, "gone.jpg"), (FileStamp{gone, 3, 1700000000, 0, false}));
  // "a" is only a directory on the way to a row, and the next lookup differs only in case; neither
  // has a row of its own.
  EXPECT_EQ(stamp(r, "a"), std::nullopt);
  EXPECT_EQ(stamp(r, "a/b.JPG"), std::nullopt);
}

TEST_F(FilesTest, MarkMissingSweepsOnlyUntouchedLiveRowsOfTheRoot) {
  std::int64_t r = AddRoot("/r");
  std::int64_t other = AddRoot("/other");
  Put(NewFile(r, "old", "h", 1, "image", 99));
  Put(NewFile(r, "fresh", "h", 1, "image", 100));  // stamped with the scan start itself
  MarkMissing(Put(NewFile(r, "gone-before", "h", 1, "image", 10)), 50);
  Put(NewFile(other, "old", "h", 1, "image", 10));
  Put(NewFile(r, "later", "h", 1, "image", 150));  // stamped before the clock was set back

  // This call sweeps a root, unlike the fixture's MarkMissing, which takes a row ID. It marks live
  // rows whose last-seen time differs from 100: "old" at 99 and "later" at 150, hence 2.
  EXPECT_EQ(db_->MarkMissing(ctx_, r, 100), 2);
  EXPECT_EQ(Get(r, "old").MissingSinceNs, 100);
  EXPECT_EQ(Get(r, "later").MissingSinceNs, 100) << "not stamped by this scan, whatever its time";
  EXPECT_EQ(Get(r, "fresh").MissingSinceNs, std::nullopt);
  EXPECT_EQ(Get(r, "gone-before").MissingSinceNs, 50) << "the first missing time is kept";
  EXPECT_EQ(Get(other, "old").MissingSinceNs, std::nullopt);
  // With 200 as the scan start, the 100 on "fresh" no longer matches; the other rows of the root
  // are already missing and are not counted again.
  EXPECT_EQ(db_->MarkMissing(ctx_, r, 200), 1) << "only fresh is left to sweep";
}

// Rows below a volume that is not mounted are left to it; nothing of the same name beside
// it is.
TEST_F(FilesTest, MarkMissingKeepsTheRowsBelowTheGivenDirectories) {
  std::int64_t r = AddRoot("/r");
  // The neighbours test the edges of "below nas": "-" sorts just before "/" and "0" just after it,
  // "nas" is the entry itself, and "x/nas/e" has the name deeper down.
  for (const char* p : {"nas/a", "nas/b/c", "nas", "nas-old/x", "nas0", "usb/d", "top", "x/nas/e"})
    Put(NewFile(r, p, "h", 1, "image", 10));
  const std::vector<std::string> keep = {"nas", "usb"};
  EXPECT_EQ(db_->LiveCountUnder(ctx_, r, "nas"), 2);
  // Of the eight rows, three lie below a kept directory, which leaves 5 to mark.
  EXPECT_EQ(db_->MarkMissing(ctx_, r, 100, keep), 5);
  for (const char* p : {"nas/a", "nas/b/c", "usb/d"}) {
    EXPECT_EQ(Get(r, p).MissingSinceNs, std::nullopt) << p;
  }
  for (const char* p : {"nas", "nas-old/x", "nas0", "top", "x/nas/e"}) {
    EXPECT_EQ(Get(r, p).MissingSinceNs, 100) << p;
  }
  EXPECT_EQ(db_->LiveCountUnder(ctx_, r, "nas"), 2);
  // The only row below "x" was "x/nas/e", marked by the sweep above: kept directories are matched
  // from the root, not at any depth.
  EXPECT_EQ(db_->LiveCountUnder(ctx_, r, "x"), 0);
}

TEST_F(FilesTest, FilesUnderTakesExactlyTheRowsBelowADirectory) {
  std::int64_t r = AddRoot("/r");
  std::int64_t other = AddRoot("/other");
  for (const char* p : {"a", "a/x", "a/b/y", "a-old/z", "ab/z", "a0", "a/", "Z.txt", "a%/q", "a_/q",
                        "ab_c/d", "a%b/q", "b/a/x"}) {
    Put(NewFile(r, p));
  }
  // Neither this missing row nor the one under the other root may show up in a case below, not
  // even for the empty prefix.
  MarkMissing(Put(NewFile(r, "a/missing")), 5);
  Put(NewFile(other, "a/elsewhere"));

  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // The prefix is a directory without its slash. The directory's own row "a" is not below it, but
  // "a/" is, with nothing after the slash. An empty prefix takes all 13 live rows of the root.
  const std::vector<Case> cases = {
      {"a", {"a/", "a/b/y", "a/x"}},
      {"a/b", {"a/b/y"}},
      // Wildcards of LIKE are ordinary characters here.
      {"a%", {"a%/q"}},
      {"a_", {"a_/q"}},
      {"ab", {"ab/z"}},
      {"nothing", {}},
      // Byte order: upper case before lower case, "%" before "/" before "0".
      {"",
       {"Z.txt", "a", "a%/q", "a%b/q", "a-old/z", "a/", "a/b/y", "a/x", "a0", "a_/q", "ab/z",
        "ab_c/d", "b/a/x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Paths(db_->FilesUnder(ctx_, r, c.prefix)), c.want) << "prefix " << c.prefix;
  }
  auto rows = db_->FilesUnder(ctx_, r, "a/b");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], Get(r, "a/b/y")) << "whole rows come back";
}

TEST_F(FilesTest, CountsAndLookupsByContent) {
  std::int64_t r1 = AddRoot("/one");
  std::int64_t r2 = AddRoot("/two");
  Put(NewFile(r1, "z/dup.jpg", "h"));
  Put(NewFile(r2, "b/dup.jpg", "h", 7));
  Put(NewFile(r2, "c/dup.jpg", "h"));
  // Its path would sort before the other copies, so it would lead the lists below if missing rows
  // were let in.
  MarkMissing(Put(NewFile(r1, "a/dup.jpg", "h")), 5);
  Put(NewFile(r1, "other.jpg", "g"));

  EXPECT_EQ(db_->LiveCount(ctx_, r1), 2);
  EXPECT_EQ(db_->RootFileCount(ctx_, r1), 3);
  EXPECT_EQ(db_->LiveCountBySHA256(ctx_, "h"), 3);
  EXPECT_EQ(db_->LiveCountBySHA256(ctx_, "unknown"), 0);

  // Copies are ordered by relative path across roots, so "/one" comes last with "z/dup.jpg". The
  // limit applies after ordering and keeps the first two.
  auto paths = db_->LivePathsBySHA256(ctx_, "h", 2);
  ASSERT_TRUE(paths);
  EXPECT_THAT(*paths, ElementsAre(LivePath{"/two", "b/dup.jpg"}, LivePath{"/two", "c/dup.jpg"}));
  paths = db_->LivePathsBySHA256(ctx_, "h", 10);
  ASSERT_TRUE(paths);
  EXPECT_THAT(*paths, ElementsAre(LivePath{"/two", "b/dup.jpg"}, LivePath{"/two", "c/dup.jpg"},
                                  LivePath{"/one", "z/dup.jpg"}));
  // The copies carry what their rows vouch for, so a reader can tell a changed file.
  auto copies = db_->LiveCopiesBySHA256(ctx_, "h", 1);
  ASSERT_TRUE(copies);
  EXPECT_THAT(*copies, ElementsAre(LiveCopy{"/two", "b/dup.jpg", 7, 1700000000}));
}

using ScansTest = IndexTest;

TEST_F(ScansTest, StartFinishAndLastScanAt) {
  std::int64_t r1 = AddRoot("/one");
  std::int64_t r2 = AddRoot("/two");
  // Root 0 stands for all roots, and having no scans gives 0 instead of an error.
  EXPECT_EQ(db_->LastScanAt(ctx_, 0), 0);

  auto s1 = db_->StartScan(ctx_, r1, 100);
  ASSERT_TRUE(s1);
  EXPECT_EQ(db_->QueryInt(ctx_,
                          "SELECT COUNT(*) FROM scans WHERE id = ? AND status = 'running' AND "
                          "finished_at IS NULL AND files_seen + bytes_seen + hashed + skipped + "
                          "marked_missing = 0",
                          {*s1}),
            1);
  EXPECT_EQ(db_->LastScanAt(ctx_, r1), 0) << "a running scan does not count";
  // Five different counts, so that two swapped columns would show in the query below.
  ASSERT_TRUE(db_->FinishScan(ctx_, *s1, 110, 1, 2, 3, 4, 5, "completed"));
  EXPECT_EQ(db_->QueryInt(ctx_,
                          "SELECT COUNT(*) FROM scans WHERE id = ? AND finished_at = 110 AND "
                          "files_seen = 1 AND bytes_seen = 2 AND hashed = 3 AND skipped = 4 AND "
                          "marked_missing = 5 AND status = 'completed'",
                          {*s1}),
            1);

  // Starts at 500, later than both completed scans, so it would win in both the per-root and the
  // overall answer if its status were ignored.
  auto aborted = db_->StartScan(ctx_, r1, 500);
  ASSERT_TRUE(aborted);
  ASSERT_TRUE(db_->FinishScan(ctx_, *aborted, 510, 0, 0, 0, 0, 0, "aborted"));
  auto s2 = db_->StartScan(ctx_, r2, 300);
  ASSERT_TRUE(s2);
  ASSERT_TRUE(db_->FinishScan(ctx_, *s2, 310, 0, 0, 0, 0, 0, "completed"));

  // The time reported is the scan's start, 100, not its finish, 110.
  EXPECT_EQ(db_->LastScanAt(ctx_, r1), 100) << "the later aborted scan never counts";
  EXPECT_EQ(db_->LastScanAt(ctx_, r2), 300);
  EXPECT_EQ(db_->LastScanAt(ctx_, 0), 300);
}

using StatsTest = IndexTest;

TEST_F(StatsTest, LiveRowsByKindPerRootAndOverall) {
  std::int64_t r1 = AddRoot("/one");
  std::int64_t r2 = AddRoot("/two");
  std::int64_t only_missing = AddRoot("/three");
  Put(NewFile(r1, "a.jpg", "h1", 10, "image"));
  Put(NewFile(r1, "b.jpg", "h2", 5, "image"));
  Put(NewFile(r1, "c.mp4", "h3", 100, "video"));
  MarkMissing(Put(NewFile(r1, "d.pdf", "h4", 7, "document")), 5);
  Put(NewFile(r2, "e.pdf", "h5", 1, "document"));
  Put(NewFile(r2, "f.bin", "h6", 0, "other"));
  MarkMissing(Put(NewFile(only_missing, "g.jpg", "h7", 9, "image")), 5);

  auto all = db_->StatsByKind(ctx_, 0);
  ASSERT_TRUE(all);
  // Kinds come in alphabetical order with live count and bytes: image is 10 + 5 = 15, and document
  // counts only "e.pdf", as "d.pdf" is missing.
  EXPECT_THAT(*all, ElementsAre(KindStat{"document", 1, 1}, KindStat{"image", 2, 15},
                                KindStat{"other", 1, 0}, KindStat{"video", 1, 100}));
  auto one = db_->StatsByKind(ctx_, r1);
  ASSERT_TRUE(one);
  // A kind with no live rows is left out, not listed with zeros: document is absent here because
  // its one row in this root is missing.
  EXPECT_THAT(*one, ElementsAre(KindStat{"image", 2, 15}, KindStat{"video", 1, 100}));
  auto none = db_->StatsByKind(ctx_, only_missing);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  EXPECT_EQ(db_->MissingCount(ctx_, 0), 2);
  EXPECT_EQ(db_->MissingCount(ctx_, r2), 0);
  // The live sizes are 10 + 5 + 100 + 1 + 0 = 116; the missing 7 and 9 are left out.
  EXPECT_EQ(db_->TotalBytes(ctx_, 0), 116);
  EXPECT_EQ(db_->TotalBytes(ctx_, r1), 115);
  // SQL's SUM over no rows is NULL, yet the caller must get a plain 0.
  EXPECT_EQ(db_->TotalBytes(ctx_, only_missing), 0);

  struct Case {
    std::int64_t root;
    std::vector<std::string> kinds;
    std::int64_t want;
  };
  // An empty list of kinds matches nothing, not everything. The three kinds together give 2 + 1 +
  // 1 = 4 live rows, without the one of kind "other".
  const std::vector<Case> cases = {
      {0, {}, 0},
      {r1, {}, 0},
      {0, {"image"}, 2},
      {0, {"image", "document", "video"}, 4},
      {r2, {"image", "document"}, 1},
      {only_missing, {"image"}, 0},
      {0, {"image' OR '1'='1"}, 0},  // a kind is a value, never SQL
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db_->EligibleCount(ctx_, c.root, c.kinds), c.want)
        << "root " << c.root << " kinds " << ::testing::PrintToString(c.kinds);
  }
}

}  // namespace
}  // namespace mirevo::index
