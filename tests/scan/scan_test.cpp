#include "scan/scan.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/fake_clock.h"
#include "base/quote.h"
#include "base/waitgroup.h"
#include "index/db.h"
#include "scan/run_internal.h"
#include "scan_testing.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"
#include "testing/volume.h"

namespace mirevo::scan {
namespace {

namespace fs = std::filesystem;
using mirevo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kHelloSHA =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// A data directory with an index and one registered root folder.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { open(tmp_.Sub("root")); }

  void open(const std::string& root_path) {
    fs::create_directories(root_path);
    auto db = index::Open(ctx_, tmp_.Sub("data"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto id = db_->AddRoot(ctx_, root_path, 1);
    ASSERT_TRUE(id) << id.error().Text();
    root_ = index::Root{*id, root_path, 1};
  }

  // Writes a file that was last modified an hour ago, long enough for its size and time to
  // vouch for the hash a scan takes.
  std::string write(const std::string& rel, std::string_view content) {
    const std::string p = writeNow(rel, content);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
    return p;
  }
  std::string writeNow(const std::string& rel, std::string_view content) {
    const fs::path p = fs::path(root_.Path) / rel;
    fs::create_directories(p.parent_path());
    return tmp_.Write(fs::relative(p, tmp_.path()).string(), content);
  }
  std::string abs(const std::string& rel) const { return (fs::path(root_.Path) / rel).string(); }

  Result scan(const base::Context& ctx, Seams seams = {}) {
    err_.Clear();
    return runWith(ctx, *db_, root_,
                   Options{.Workers = 2, .Quiet = true, .Clock = clock_, .Log = &err_}, seams);
  }
  Result scan() { return scan(ctx_); }

  // Live rows of the root: relative path -> hash.
  std::map<std::string, std::string> live() {
    auto files = db_->FilesUnder(ctx_, root_.ID, "");
    EXPECT_TRUE(files);
    std::map<std::string, std::string> out;
    for (const auto& f : *files) out[f.RelPath] = f.SHA256;
    return out;
  }
  std::int64_t query(const std::string& sql) {
    auto n = db_->QueryInt(ctx_, sql);
    EXPECT_TRUE(n) << n.error().Text();
    return n.value_or(-1);
  }
  std::int64_t lastScanCount(const std::string& status) {
    return query("SELECT COUNT(*) FROM scans WHERE finished_at IS NOT NULL AND status = '" +
                 status + "'");
  }

  static std::optional<base::Error> noHash(const std::string& p) {
    ADD_FAILURE() << "hashed unchanged file " << p;
    return base::Error("unexpected");
  }

  base::Context ctx_ = base::Context::Background();
  base::RealClock real_clock_;
  const base::Clock* clock_ = &real_clock_;  // the clock scan() runs on
  TempDir tmp_;
  std::unique_ptr<index::DB> db_;
  index::Root root_;
  base::CaptureSink err_;
};

// Downloads in progress are never content: ".part" names inside the inbox (at any depth) and
// every path in the download journal; a ".part" name anywhere else is an ordinary file.
TEST_F(ScanTest, PartFilesOfDownloadsAreNeverRecorded) {
  write("inbox/2024/01/0123abcd-a.jpg.part", "half");
  write("inbox/b.part", "half");
  write("inbox/2024/01/0123abcd-a.jpg", "whole");
  write("projects/notes.part", "mine");
  write("elsewhere/journalled.tmp", "half");
  ASSERT_TRUE(db_->AddPullPart(ctx_, abs("elsewhere/journalled.tmp"), 1));
  err_.Clear();
  const Result r = runWith(
      ctx_, *db_, root_,
      Options{.Workers = 2, .Quiet = true, .Clock = clock_, .Log = &err_, .Inbox = abs("inbox")},
      {});
  ASSERT_FALSE(r.Err) << r.Err->Text();
  std::vector<std::string> rels;
  for (const auto& [rel, sha] : live()) rels.push_back(rel);
  EXPECT_THAT(rels, ::testing::ElementsAre("inbox/2024/01/0123abcd-a.jpg", "projects/notes.part"));

  // An inbox that is the root itself: every ".part" below it is a download.
  const PartFiles at_root(root_.Path, root_.Path, {});
  EXPECT_TRUE(at_root.Contains("projects/notes.part"));
  EXPECT_FALSE(at_root.Contains("projects/notes.partial"));
  // An inbox outside the root, or none: only the journal counts.
  const PartFiles outside(root_.Path, tmp_.Sub("other"), {abs("x.part")});
  EXPECT_FALSE(outside.Contains("inbox/b.part"));
  EXPECT_TRUE(outside.Contains("x.part"));
  // A folder that merely begins with the inbox's name is not inside it.
  const PartFiles sibling(root_.Path, abs("inbox"), {});
  EXPECT_FALSE(sibling.Contains("inbox2/a.part"));
  EXPECT_TRUE(sibling.Contains("inbox/a.part"));
}

TEST_F(ScanTest, FirstScanHashesAndRescanTrustsUnchangedFiles) {
  write("IMG_1.JPG", "hello");
  write("sub/notes.txt", "abc");
  write("sub/deep/clip.mp4", "0123456789");
  write("empty", "");

  Result r = scan();
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.Root, root_.Path);
  EXPECT_EQ(r.RootID, root_.ID);
  EXPECT_EQ(r.FilesSeen, 4);
  EXPECT_EQ(r.BytesSeen, 18);
  EXPECT_EQ(r.Hashed, 4);
  EXPECT_EQ(r.Skipped, 0);
  EXPECT_EQ(r.MarkedMissing, 0);
  EXPECT_EQ(r.ByKind, (std::vector<index::KindStat>{
                          {"document", 1, 3}, {"image", 1, 5}, {"other", 1, 0}, {"video", 1, 10}}));
  auto rows = live();
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows["IMG_1.JPG"], kHelloSHA);
  EXPECT_EQ(rows["sub/notes.txt"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto row = db_->GetFile(ctx_, root_.ID, "sub/deep/clip.mp4");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Kind, "video");
  EXPECT_EQ((*row)->Size, 10);
  struct stat st {};
  ASSERT_EQ(::stat(abs("sub/deep/clip.mp4").c_str(), &st), 0);
  EXPECT_EQ((*row)->MtimeUnix, st.st_mtim.tv_sec);
  EXPECT_EQ((*row)->FirstSeenNs, (*row)->LastSeenNs);

  // Nothing changed: nothing is read, every row is refreshed.
  Seams no_hash;
  no_hash.before_hash = noHash;
  r = scan(ctx_, no_hash);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Hashed, 0);
  EXPECT_EQ(r.Skipped, 4);
  EXPECT_EQ(r.MarkedMissing, 0);
  auto again = db_->GetFile(ctx_, root_.ID, "sub/deep/clip.mp4");
  EXPECT_GT((*again)->LastSeenNs, (*row)->LastSeenNs);
  EXPECT_EQ((*again)->FirstSeenNs, (*row)->FirstSeenNs);
  EXPECT_EQ(lastScanCount("completed"), 2);
  EXPECT_EQ(query("SELECT files_seen + 10 * skipped FROM scans ORDER BY id DESC LIMIT 1"), 44);
  EXPECT_THAT(err_.Text(), IsEmpty());
}

TEST_F(ScanTest, MissingRootAbortsWithNothingMarked) {
  write("a.jpg", "hello");
  ASSERT_EQ(scan().Status, "completed");
  fs::remove_all(root_.Path);

  Result r = scan();
  EXPECT_EQ(r.Status, "aborted");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(),
            "root " + root_.Path + " is not readable (stat " + root_.Path +
                ": No such file or directory) — scan aborted, nothing marked missing");
  EXPECT_EQ(r.FilesSeen, 0);
  EXPECT_EQ(r.MarkedMissing, 0);
  EXPECT_EQ(live().size(), 1u);
  EXPECT_EQ(r.ByKind.size(), 1u);
  EXPECT_EQ(query("SELECT files_seen + bytes_seen + hashed + skipped + marked_missing FROM scans "
                  "WHERE status = 'aborted' AND finished_at IS NOT NULL"),
            0);
  EXPECT_EQ(lastScanCount("aborted"), 1);
}

TEST_F(ScanTest, EmptiedRootMarksEveryRowMissing) {
  write("a.jpg", "hello");
  write("d/b.txt", "abc");
  ASSERT_EQ(scan().Status, "completed");
  fs::remove_all(root_.Path);
  fs::create_directory(root_.Path);

  Result r = scan();
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.MarkedMissing, 2);
  EXPECT_TRUE(live().empty());
  EXPECT_TRUE(r.ByKind.empty());
}

TEST_F(ScanTest, TouchedFileIsRehashedWithTheSameHash) {
  const std::string p = write("a.jpg", "hello");
  ASSERT_EQ(scan().Status, "completed");
  auto before = db_->GetFile(ctx_, root_.ID, "a.jpg");
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));

  Result r = scan();
  EXPECT_EQ(r.Hashed, 1);
  EXPECT_EQ(r.Skipped, 0);
  auto after = db_->GetFile(ctx_, root_.ID, "a.jpg");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->ID, (*before)->ID);
  EXPECT_EQ((*after)->SHA256, kHelloSHA);
  EXPECT_EQ((*after)->MtimeUnix, (*before)->MtimeUnix + 5);
}

TEST_F(ScanTest, MissingRowThatReappearsUnchangedIsSkippedAndLiveAgain) {
  const std::string p = write("a.jpg", "hello");
  ASSERT_EQ(scan().Status, "completed");
  fs::rename(p, tmp_.Sub("away"));
  ASSERT_EQ(scan().MarkedMissing, 1);
  EXPECT_TRUE(live().empty());
  fs::rename(tmp_.Sub("away"), p);  // same size, same modification time

  Result r = scan();
  EXPECT_EQ(r.Skipped, 1);
  EXPECT_EQ(r.Hashed, 0);
  EXPECT_EQ(live().size(), 1u);
  EXPECT_EQ(query("SELECT COUNT(*) FROM files WHERE missing_since_ns IS NOT NULL"), 0);
}

TEST_F(ScanTest, RenameInsertsNewPathAndMarksOldMissing) {
  write("old.jpg", "hello");
  ASSERT_EQ(scan().Status, "completed");
  fs::rename(abs("old.jpg"), abs("new.jpg"));

  Result r = scan();
  EXPECT_EQ(r.Hashed, 1);
  EXPECT_EQ(r.MarkedMissing, 1);
  EXPECT_EQ(live(), (std::map<std::string, std::string>{{"new.jpg", kHelloSHA}}));
}

TEST_F(ScanTest, FileThatCannotBeHashedIsWarnedAboutAndMarkedMissing) {
  write("a.jpg", "hello");
  const std::string locked = write("locked.doc", "abc");
  ASSERT_EQ(scan().Status, "completed");
  fs::last_write_time(locked, fs::last_write_time(locked) + std::chrono::seconds(1));

  Seams s;
  s.before_hash = [&](const std::string& p) -> std::optional<base::Error> {
    if (p == locked) return base::Errorf("open {}: file is locked", p);
    return std::nullopt;
  };
  Result r = scan(ctx_, s);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.MarkedMissing, 1);
  EXPECT_EQ(err_.Text(), "warn: " + locked + ": open " + locked + ": file is locked\n");
  EXPECT_EQ(live(), (std::map<std::string, std::string>{{"a.jpg", kHelloSHA}}));
}

// Open files or memory running short says nothing about what could not be opened then.
TEST_F(ScanTest, RunningShortOfOpenFilesAbortsAndMarksNothingMissing) {
  write("a.jpg", "hello");
  const std::string b = write("sub/b.doc", "abc");
  ASSERT_EQ(scan().Status, "completed");
  fs::last_write_time(b, fs::last_write_time(b) + std::chrono::seconds(1));
  const auto before = live();

  for (const std::string& failing : {abs("sub"), b}) {
    Seams s;
    const auto shortOf = [&](const std::string& p) -> std::optional<base::Error> {
      if (p == failing) return base::OsError("open " + p, EMFILE);
      return std::nullopt;
    };
    s.before_enter = shortOf;
    s.before_hash = shortOf;
    Result r = scan(ctx_, s);
    EXPECT_EQ(r.Status, "aborted") << failing;
    EXPECT_EQ(r.MarkedMissing, 0) << failing;
    ASSERT_TRUE(r.Err) << failing;
    EXPECT_EQ(r.Err->Text(), "scan of " + root_.Path + " ran out of system resources (open " +
                                 failing +
                                 ": Too many open files) — aborted, nothing marked missing");
    EXPECT_EQ(live(), before) << failing;
  }
}

// A library of many small folders: files waiting to be hashed keep their folders open, and
// the walk waits for them to be let go of instead of opening more than its budget.
TEST_F(ScanTest, FoldersHeldOpenStayWithinTheBudget) {
  const auto openFds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  std::string deep;
  for (int level = 0; level < 8; ++level) {
    deep += "deep" + std::to_string(level) + "/";
    write(deep + "f.txt", std::to_string(level));
  }
  for (int i = 0; i < 60; ++i) {
    write(fmt::format("flat{:02}/a.jpg", i), "a" + std::to_string(i));
    write(fmt::format("flat{:02}/b.jpg", i), "b" + std::to_string(i));
  }
  const auto baseline = openFds();
  std::ptrdiff_t most = 0;
  Seams s;
  s.folder_budget = 2;
  s.before_enter = [&](const std::string&) -> std::optional<base::Error> {
    most = std::max(most, openFds());
    return std::nullopt;
  };
  Result r;
  testing::RunWithin(std::chrono::seconds(60), "a scan waiting for folders to be let go of",
                     [&] { r = scan(ctx_, s); });
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.Hashed, 128);
  EXPECT_EQ(live().size(), 128u);
  // The root, the budget, the folders the walk is inside of, four files being read by each of
  // the two hashing tasks, and a few for the index: far fewer than the 68 folders.
  EXPECT_LE(most - baseline, 1 + 2 + 8 + 8 + 6);
}

TEST_F(ScanTest, SkippedNamesLinksAndSpecialFilesAreNeverIndexed) {
  write("Thumbs.db", "x");
  write("a/Thumbs.db", "x");
  write("a/.DS_Store", "x");
  write("a/desktop.ini", "x");
  write("a/node_modules/pkg/index.txt", "x");
  write(".git/config", "x");
  write("b/@eaDir/thumb.jpg", "x");
  write("a/keep.txt", "abc");
  write("thumbs.db", "case matters");
  fs::create_symlink(abs("a/keep.txt"), abs("link.txt"));
  fs::create_directory_symlink(abs("a"), abs("dirlink"));
  ASSERT_EQ(::mkfifo(abs("pipe").c_str(), 0600), 0);

  Result r = scan();
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.FilesSeen, 2);
  auto rows = live();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.contains("a/keep.txt"));
  EXPECT_TRUE(rows.contains("thumbs.db"));
}

TEST_F(ScanTest, RootNamedLikeASkippedDirectoryIsScanned) {
  open(tmp_.Sub("node_modules"));
  write("x.png", "hello");
  write("node_modules/y.png", "hello");
  Result r = scan();
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(live(), (std::map<std::string, std::string>{{"x.png", kHelloSHA}}));
}

TEST_F(ScanTest, DirectoryLinksAreNotFollowedSoFilesBehindThemGoMissing) {
  write("ok.txt", "abc");
  write("sub/a.txt", "abc");
  ASSERT_EQ(scan().Status, "completed");
  // Replace the subdirectory by a link: not followed, so its files are gone from the walk.
  fs::remove_all(abs("sub"));
  write("sub2/b.txt", "abc");
  fs::create_directory_symlink(abs("sub2"), abs("sub"));

  Result r = scan();
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.MarkedMissing, 1);
  EXPECT_EQ(live().size(), 2u);
}

// A root that disappears while its files are being hashed: the walk cannot be trusted, so
// nothing may be marked missing.
TEST_F(ScanTest, RootVanishingMidScanMarksNothingMissing) {
  for (int i = 0; i < 20; ++i) write("d" + std::to_string(i) + "/f.txt", "abc");
  ASSERT_EQ(scan().Status, "completed");
  for (int i = 0; i < 20; ++i) {
    const auto p = abs("d" + std::to_string(i) + "/f.txt");
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1));
  }
  Seams s;
  s.before_hash = [&](const std::string&) -> std::optional<base::Error> {
    std::error_code ec;
    fs::remove_all(root_.Path, ec);
    return std::nullopt;
  };
  Result r = scan(ctx_, s);
  EXPECT_EQ(r.Status, "aborted");
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->Text(), HasSubstr("root " + root_.Path + " became unreadable during scan ("));
  EXPECT_THAT(r.Err->Text(), HasSubstr(") — aborted, nothing marked missing"));
  EXPECT_EQ(r.MarkedMissing, 0);
  EXPECT_EQ(live().size(), 20u);
  EXPECT_THAT(err_.Text(), HasSubstr("warn: "));
}

// A volume mounted below the root (a share at Pictures/NAS) that is unmounted between two
// scans or while one runs leaves an empty folder: its rows are kept, and once it is back
// nothing on it is read again.
TEST_F(ScanTest, VolumeUnmountedBelowTheRootKeepsItsRows) {
  fs::create_directories(tmp_.Sub("store"));
  testing::Volume vol(tmp_.Sub("store"));
  if (!vol.Error().empty()) GTEST_SKIP() << "cannot mount a volume here: " << vol.Error();
  tmp_.Write("store/a.jpg", "alpha");
  tmp_.Write("store/sub/b.jpg", "hello");
  write("top.txt", "top");
  fs::create_directories(abs("nas"));
  ASSERT_EQ(vol.MountAt(abs("nas")), "");
  for (const auto& e : fs::recursive_directory_iterator(root_.Path)) {
    if (e.is_regular_file())
      fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::hours(1));
  }
  ASSERT_EQ(scan().Status, "completed");
  ASSERT_EQ(live().size(), 3u);
  const std::string warning =
      "warn: " + abs("nas") + ": volume not mounted; nothing below it marked missing\n";

  ASSERT_EQ(vol.UnmountFrom(abs("nas")), "");
  Result gone = scan();
  EXPECT_EQ(gone.Status, "completed");
  EXPECT_EQ(gone.MarkedMissing, 0);
  EXPECT_EQ(live().size(), 3u);
  EXPECT_EQ(err_.Text(), warning);

  ASSERT_EQ(vol.MountAt(abs("nas")), "");
  Result back = scan();
  EXPECT_EQ(back.Hashed, 0);
  EXPECT_EQ(back.MarkedMissing, 0);
  EXPECT_EQ(err_.Text(), "");

  // While a scan runs: unmounted just before the walk enters it, after the files ahead of it
  // were queued for hashing.
  for (int i = 0; i < 300; ++i) write(fmt::format("a/{:04}.txt", i), std::to_string(i));
  std::string unmounted = "not unmounted";
  Seams s;
  s.before_enter = [&](const std::string& dir) -> std::optional<base::Error> {
    if (dir == abs("nas")) unmounted = vol.UnmountFrom(abs("nas"));
    return std::nullopt;
  };
  Result during = scan(ctx_, s);
  ASSERT_EQ(unmounted, "");
  EXPECT_EQ(during.Status, "completed");
  EXPECT_EQ(during.MarkedMissing, 0);
  EXPECT_EQ(live().count("nas/a.jpg"), 1u);
  EXPECT_EQ(live().count("nas/sub/b.jpg"), 1u);
  EXPECT_EQ(err_.Text(), warning);
}

TEST_F(ScanTest, RootReplacedByAFileMidScanMarksNothingMissing) {
  write("a/f.txt", "abc");
  write("b/g.txt", "abc");
  ASSERT_EQ(scan().Status, "completed");
  fs::last_write_time(abs("a/f.txt"),
                      fs::last_write_time(abs("a/f.txt")) + std::chrono::seconds(1));
  Seams s;
  s.after_hash = [&](const std::string&) {
    std::error_code ec;
    fs::remove_all(root_.Path, ec);
    tmp_.Write("root", "now a file");
  };
  Result r = scan(ctx_, s);
  EXPECT_EQ(r.Status, "aborted");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "root " + root_.Path +
                               " became unreadable during scan (not a directory) — aborted, "
                               "nothing marked missing");
  EXPECT_EQ(live().size(), 2u);
}

TEST_F(ScanTest, CancellationMidWalkKeepsCommittedBatchesAndMarksNothing) {
  write("old.txt", "abc");
  ASSERT_EQ(scan().Status, "completed");
  fs::remove(abs("old.txt"));
  constexpr int kFiles = 3000;  // in 60 folders of 50
  for (int i = 0; i < kFiles; ++i)
    write(fmt::format("d{:02}/f{:04}.txt", i / 50, i), std::to_string(i));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Seams s;
  // The walk holds before its last two folders until the first batch is committed, so it is
  // still going when the scan is cancelled there, whatever the stages between hold back.
  std::mutex mu;
  std::condition_variable committed;
  int entered = 0;       // guarded by mu
  bool flushed = false;  // guarded by mu
  s.before_enter = [&](const std::string&) -> std::optional<base::Error> {
    std::unique_lock lock(mu);
    if (++entered == 59)
      committed.wait_for(lock, std::chrono::seconds(30), [&] { return flushed; });
    return std::nullopt;
  };
  int flushes = 0;
  s.after_flush = [&, cancel = cancel](std::size_t n) {
    EXPECT_EQ(n, 300u);
    if (++flushes == 1) cancel();
    std::lock_guard lock(mu);
    flushed = true;
    committed.notify_all();
  };
  Result r = scan(ctx, s);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(r.Status, "aborted");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "scan of " + root_.Path +
                               " interrupted (context canceled) — aborted, nothing marked missing");
  EXPECT_EQ(r.MarkedMissing, 0);
  EXPECT_LT(r.FilesSeen, kFiles);
  const auto rows = live();
  EXPECT_EQ(rows.size(), 301u);  // the first batch and the file deleted before the scan
  EXPECT_TRUE(rows.contains("old.txt"));
  EXPECT_EQ(lastScanCount("aborted"), 1);
}

// A cancelled scan does not wait for a large file to be read to its end.
TEST_F(ScanTest, CancellationStopsHashingBetweenChunks) {
  write("big.mov", std::string(8 * kHashReadSize, 'a'));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Seams s;
  int reads = 0;
  std::int64_t read = 0;
  s.after_read = [&, cancel = cancel](const std::string&, std::int64_t bytes) {
    ++reads;
    read = bytes;
    cancel();
  };
  Result r = scan(ctx, s);
  EXPECT_EQ(r.Status, "aborted");
  EXPECT_EQ(reads, 1) << "read on after cancellation";
  EXPECT_GT(read, 0);
  EXPECT_LE(read, static_cast<std::int64_t>(kHashReadSize));
  EXPECT_EQ(err_.Text(), "") << "a cut-short hash is not a warning";
  EXPECT_TRUE(live().empty());
}

TEST_F(ScanTest, IndexWriteFailureAbortsAndMarksNothing) {
  write("a.txt", "abc");
  ASSERT_EQ(scan().Status, "completed");
  fs::remove(abs("a.txt"));
  write("b.txt", "abc");
  ASSERT_TRUE(db_->Exec(ctx_,
                        "CREATE TRIGGER no_insert BEFORE INSERT ON files "
                        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  Result r = scan();
  EXPECT_EQ(r.Status, "aborted");
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->Text(), HasSubstr("writing index: "));
  EXPECT_THAT(r.Err->Text(), HasSubstr("disk says no"));
  EXPECT_EQ(live().size(), 1u);
  EXPECT_EQ(r.MarkedMissing, 0);
}

TEST_F(ScanTest, FailureToStartIsReportedWithoutScanRow) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Result r = scan(ctx);
  EXPECT_EQ(r.Status, "aborted");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "context canceled");
  EXPECT_EQ(query("SELECT COUNT(*) FROM scans"), 0);
}

TEST_F(ScanTest, RunWithDefaultWorkers) {
  for (int i = 0; i < 10; ++i) write("f" + std::to_string(i), std::string(i * 1000, 'x'));
  Result r = scan::Run(ctx_, *db_, root_, Options{.Workers = 0, .Quiet = true, .Clock = clock_});
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Hashed, 10);
  EXPECT_EQ(live().size(), 10u);
}

// Entries swapped between the walk and the hash: what stands at the path then is never read,
// the file's row keeps what it had (neither updated nor marked missing), and the next scan
// takes the path as it is.
TEST_F(ScanTest, EntrySwappedBeforeItIsHashedIsNeverRead) {
  const std::string outside = tmp_.Write("outside/secret.txt", "hello");  // same size as a.jpg
  // Each swap removes the file and puts something else there; false when it cannot here.
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> swap;
    bool live_after;  // a regular file still stands there for the next scan
  } cases[] = {
      {"pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, false},
      {"link to a file outside the root",
       [&](const std::string& p) { return ::symlink(outside.c_str(), p.c_str()) == 0; }, false},
      {"another file", [&](const std::string&) { return !write("a.jpg", "HELLO!").empty(); }, true},
      {"device node (/dev/zero's numbers)",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.Path);
    const std::string p = write("a.jpg", "hello");
    ASSERT_EQ(scan().Status, "completed");
    const auto before = db_->GetFile(ctx_, root_.ID, "a.jpg");
    ASSERT_TRUE(before && *before);
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));  // to be hashed

    Seams s;
    bool swapped = false;
    s.before_hash = [&](const std::string& abs) -> std::optional<base::Error> {
      EXPECT_EQ(abs, p);
      fs::remove(abs);
      swapped = c.swap(abs);
      return std::nullopt;
    };
    Result r = scan(ctx_, s);
    if (!swapped) {
      std::cout << "[  SKIPPED ] " << c.name << ": cannot be made here\n";
      continue;
    }
    ASSERT_FALSE(r.Err) << r.Err->Text();
    EXPECT_EQ(r.Status, "completed");
    EXPECT_EQ(r.MarkedMissing, 0);
    EXPECT_EQ(err_.Text(),
              "warn: " + p + ": changed while it was being scanned (left for the next scan)\n");
    auto row = db_->GetFile(ctx_, root_.ID, "a.jpg");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->SHA256, kHelloSHA);
    EXPECT_EQ((*row)->MtimeUnix, (*before)->MtimeUnix) << "the row is left as it was";
    EXPECT_EQ((*row)->MissingSinceNs, std::nullopt);

    r = scan();  // the next pass sees what is there now
    EXPECT_EQ(r.Status, "completed");
    const auto rows = live();
    if (c.live_after) {
      EXPECT_EQ(rows.at("a.jpg"),
                "a2f6017f1fab81333a4288f68557b74495a27337c7d37b3eba46c866aa885098");
    } else {
      EXPECT_TRUE(rows.empty()) << rows.begin()->second;
    }
  }
}

// A new file swapped for a link to a file outside the root before it is hashed: no row at all.
TEST_F(ScanTest, NewFileSwappedForALinkGetsNoRow) {
  const std::string outside = tmp_.Write("outside/secret.txt", "hello");
  write("b_victim.jpg", "HELLO");
  Seams s;
  s.before_hash = [&](const std::string& abs) -> std::optional<base::Error> {
    fs::remove(abs);
    fs::create_symlink(outside, abs);
    return std::nullopt;
  };
  Result r = scan(ctx_, s);
  EXPECT_EQ(r.Status, "completed");
  EXPECT_TRUE(live().empty());
}

// A directory swapped for a link to another directory while the walk runs: the link is not
// followed, so nothing outside the root is indexed.
TEST_F(ScanTest, DirectorySwappedForALinkDuringTheWalkIsNotFollowed) {
  tmp_.Write("etc/passwd", "root:x:0:0");
  write("a/x.jpg", "hello");
  write("b/y.jpg", "hello");
  ASSERT_EQ(scan().Status, "completed");

  Seams s;
  s.before_enter = [&](const std::string& abs) -> std::optional<base::Error> {
    if (abs != this->abs("b")) return std::nullopt;
    fs::rename(abs, tmp_.Sub("b-away"));
    fs::create_directory_symlink(tmp_.Sub("etc"), abs);
    return std::nullopt;
  };
  Result r = scan(ctx_, s);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(live(), (std::map<std::string, std::string>{{"a/x.jpg", kHelloSHA}}));
  EXPECT_EQ(r.MarkedMissing, 1);
}

// A directory swapped for a link after the walk opened it: its files are still read from the
// directory that was opened, never through the link.
TEST_F(ScanTest, DirectorySwappedAfterItWasOpenedIsReadWhereItWas) {
  tmp_.Write("etc/y.jpg", "HELLO");
  write("b/y.jpg", "hello");
  Seams s;
  s.before_hash = [&](const std::string&) -> std::optional<base::Error> {
    if (!fs::is_symlink(abs("b"))) {
      fs::rename(abs("b"), tmp_.Sub("b-away"));
      fs::create_directory_symlink(tmp_.Sub("etc"), abs("b"));
    }
    return std::nullopt;
  };
  Result r = scan(ctx_, s);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(live(), (std::map<std::string, std::string>{{"b/y.jpg", kHelloSHA}}));
}

// Truncated, grown or rewritten while its content is read: no hash of a state the file never
// had is recorded; the row stays as it was and the next scan records the settled content.
TEST_F(ScanTest, FileChangingWhileHashedKeepsItsRowForTheNextScan) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"truncated", [](const std::string& p) { fs::resize_file(p, 100); }},
      {"grown", [](const std::string& p) { fs::resize_file(p, 5 << 20); }},
      {"rewritten, same size",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "zzzz", 4, 0), 4);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.Path);
    const std::string p = write("big.mov", std::string(3 << 20, 'a'));
    ASSERT_EQ(scan().Status, "completed");
    const auto before = db_->GetFile(ctx_, root_.ID, "big.mov");
    ASSERT_TRUE(before && *before);
    write("big.mov", std::string(3 << 20, 'b'));
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));  // a new time: hashed

    Seams s;
    s.after_read = [&](const std::string& abs, std::int64_t bytes) {
      if (bytes == 1 << 20) c.change(abs);
    };
    Result r = scan(ctx_, s);
    ASSERT_FALSE(r.Err) << r.Err->Text();
    EXPECT_EQ(r.MarkedMissing, 0);
    EXPECT_EQ(err_.Text(),
              "warn: " + p + ": changed while it was being scanned (left for the next scan)\n");
    auto row = db_->GetFile(ctx_, root_.ID, "big.mov");
    ASSERT_TRUE(row && *row);
    index::File want = **before;
    want.LastSeenNs = (*row)->LastSeenNs;
    EXPECT_EQ(**row, want) << "only the last-seen stamp moves";

    r = scan();
    EXPECT_EQ(r.Hashed, 1);
    std::vector<std::byte> buf(1 << 20);
    EXPECT_EQ(live().at("big.mov"), HashFile(p, SeenAt(p), buf).value());
  }
}

// A file rewritten with the same size within the second its hash was taken keeps its size
// and time, so those cannot vouch for the hash: it is read again until its time is settled.
TEST_F(ScanTest, SameSizeRewriteInTheSecondOfTheHashIsHashedAgain) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours(5);
  base::FakeClock clock(t0 + milliseconds(300));
  const std::int64_t mtime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 (t0 + milliseconds(100)).time_since_epoch())
                                 .count();
  const std::string p = writeNow("f.txt", "A\n");
  SetMtimeNs(p, mtime);
  clock_ = &clock;
  Seams s;
  ASSERT_EQ(scan(ctx_, s).Hashed, 1);

  tmp_.Write(fs::relative(p, tmp_.path()).string(), "B\n");
  SetMtimeNs(p, mtime);  // same size, same time to the nanosecond
  clock.Set(t0 + milliseconds(1500));
  Result r = scan(ctx_, s);
  EXPECT_EQ(r.Hashed, 1);
  EXPECT_EQ(live().at("f.txt"), "c0cde77fa8fef97d476c10aad3d2d54fcc2f336140d073651c2dcccf1e379fd6");

  // Hashed 1.4 s after its time: still not settled. Then 10 s after: trusted from then on.
  clock.Set(t0 + std::chrono::seconds(10));
  EXPECT_EQ(scan(ctx_, s).Hashed, 1);
  clock.Set(t0 + std::chrono::seconds(20));
  s.before_hash = noHash;
  r = scan(ctx_, s);
  EXPECT_EQ(r.Hashed, 0);
  EXPECT_EQ(r.Skipped, 1);
}

// Progress lines and the elapsed time follow the scan's clock: a scan held up for exactly one
// second of it reports one second, whatever time really passed.
TEST_F(ScanTest, ProgressAndElapsedTimeRunOnTheGivenClock) {
  base::FakeClock clock;
  write("a.jpg", "hello");
  base::Signal release;
  Seams s;
  s.before_hash = [&](const std::string&) -> std::optional<base::Error> {
    release.Wait();
    return std::nullopt;
  };
  Result r;
  std::jthread scanner([&] {
    r = runWith(ctx_, *db_, root_, Options{.Workers = 1, .Clock = &clock, .Log = &err_}, s);
  });
  // The progress task waits for its first tick, and writes its line once the clock gets there.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock.WaitForTimers(1));  // waiting for the next tick: the line is written
  release.Fire();
  scanner.join();
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Elapsed, std::chrono::seconds(1));
  EXPECT_THAT(err_.Text(), ::testing::StartsWith("scan " + root_.Path + ": "));
  EXPECT_THAT(err_.Text(), ::testing::EndsWith(" hashed, 1s elapsed\n"));
}

// The wall clock set back between two scans: rows stamped by the earlier scan carry later
// times than the new scan's start, and deleted files must still be found.
TEST_F(ScanTest, DeletedFilesAreFoundAfterTheClockWentBack) {
  const auto t0 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4};
  base::FakeClock clock(t0 + std::chrono::hours(10));
  clock_ = &clock;
  Seams s;
  write("a.jpg", "hello");
  write("b.txt", "abc");
  ASSERT_EQ(scan(ctx_, s).Status, "completed");
  fs::remove(abs("b.txt"));
  clock.Set(t0 + std::chrono::hours(9));

  Result r = scan(ctx_, s);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.MarkedMissing, 1);
  EXPECT_EQ(live(), (std::map<std::string, std::string>{{"a.jpg", kHelloSHA}}));
}

TEST_F(ScanTest, ListableButNotEnterableRootAbortsWithNothingMarked) {
  write("a.jpg", "hello");
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root_.Path.c_str(), 0444), 0);
  // Without the power to ignore permissions, with an index of its own in a fresh directory.
  const int code = RunUnprivileged([&]() -> int {
    TempDir data;
    auto db = index::Open(ctx_, data.path());
    if (!db) return 9;
    auto id = (*db)->AddRoot(ctx_, root_.Path, 1);
    if (!id) return 9;
    Result r = scan::Run(ctx_, **db, index::Root{*id, root_.Path, 1},
                         Options{.Workers = 1, .Quiet = true, .Clock = clock_});
    if (r.Status != "aborted" || !r.Err) return 10;
    return r.Err->Text() == "root " + root_.Path + " is not readable (lstat " + root_.Path +
                                ": Permission denied) — scan aborted, nothing marked missing"
               ? 0
               : 11;
  });
  ::chmod(root_.Path.c_str(), 0755);
  EXPECT_EQ(code, 0) << "9: no index; 10: not aborted; 11: another message";
}

// A name with a newline cannot forge a line of output: names with control characters are
// quoted.
TEST_F(ScanTest, NamesWithControlCharactersAreQuotedInWarnings) {
  const std::string shown = "\"" + root_.Path + "/evil\\nwarn: fake.jpg\"";
  const struct {
    std::function<void(const std::string&)> before_hash;
    std::string want;
  } cases[] = {
      {[](const std::string& p) { fs::remove(p); },
       "warn: " + shown + ": open " + shown + ": No such file or directory\n"},
      {[](const std::string& p) { fs::remove(p), fs::create_directory(p); },
       "warn: " + shown + ": changed while it was being scanned (left for the next scan)\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_.Path);
    write("evil\nwarn: fake.jpg", "x");
    Seams s;
    s.before_hash = [&](const std::string& p) -> std::optional<base::Error> {
      c.before_hash(p);
      return std::nullopt;
    };
    ASSERT_EQ(scan(ctx_, s).Status, "completed");
    EXPECT_EQ(err_.Text(), c.want);
  }
}

// No limit on the depth of a path: files below PATH_MAX bytes of directories are indexed.
TEST_F(ScanTest, FilesDeeperThanPathMaxAreIndexed) {
  const std::string name(200, 'd');
  int fd = ::open(root_.Path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string rel;
  for (int i = 0; i < 25; ++i) {  // 25 × 201 bytes, beyond PATH_MAX (4096)
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(sub, 0);
    fd = sub;
    rel += name + "/";
  }
  const int f = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "abc", 3), 3);
  ::close(f);
  ::close(fd);

  Result r = scan();
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(err_.Text(), "");
  EXPECT_EQ(
      live(),
      (std::map<std::string, std::string>{
          {rel + "deep.txt", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}));
  // Taken apart by descriptors too: a path this long cannot be removed by name.
  const std::function<void(int, const char*)> remove_tree = [&](int parent, const char* n) {
    const int d = ::openat(parent, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (d >= 0) {
      ::unlinkat(d, "deep.txt", 0);
      remove_tree(d, name.c_str());
      ::close(d);
    }
    ::unlinkat(parent, n, AT_REMOVEDIR);
  };
  remove_tree(AT_FDCWD, root_.Path.c_str());
}

// A kernel file system mounted inside a root is never entered, and that is said once.
TEST_F(ScanTest, KernelFileSystemInsideTheRootIsNotEntered) {
  write("a.jpg", "hello");
  fs::create_directory(abs("proc"));
  if (::mount("proc", abs("proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
      0) {
    GTEST_SKIP() << "cannot mount proc here (" << std::strerror(errno) << "); run as root with "
                 << "CAP_SYS_ADMIN to cover this";
  }
  Result r = scan();
  ::umount2(abs("proc").c_str(), MNT_DETACH);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(live(), (std::map<std::string, std::string>{{"a.jpg", kHelloSHA}}));
  EXPECT_EQ(err_.Text(), "scan " + root_.Path + ": not entering " + abs("proc") +
                             ": kernel file system (proc)\n");
}

}  // namespace
}  // namespace mirevo::scan
