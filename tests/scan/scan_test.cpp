#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index/db.h"
#include "scan/run_internal.h"
#include "scan/scan.h"
#include "testing/temp_dir.h"
#include "testing/volume.h"

namespace mirevo::scan {
namespace {

namespace fs = std::filesystem;
using mirevo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kHelloSHA = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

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

  std::string write(const std::string& rel, std::string_view content) {
    const fs::path p = fs::path(root_.Path) / rel;
    fs::create_directories(p.parent_path());
    return tmp_.Write(fs::relative(p, tmp_.path()).string(), content);
  }
  std::string abs(const std::string& rel) const { return (fs::path(root_.Path) / rel).string(); }

  Result scan(const base::Context& ctx, Seams seams = {}) {
    err_.str("");
    seams.err = &err_;
    return runWith(ctx, *db_, root_, Options{.Workers = 2, .Quiet = true}, seams);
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

  base::Context ctx_ = base::Context::Background();
  TempDir tmp_;
  std::unique_ptr<index::DB> db_;
  index::Root root_;
  std::ostringstream err_;
};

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
  no_hash.hash = [](const std::string& p, std::span<std::byte>) -> base::Result<std::string> {
    ADD_FAILURE() << "hashed unchanged file " << p;
    return base::Fail("unexpected");
  };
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
  EXPECT_THAT(err_.str(), IsEmpty());
}

TEST_F(ScanTest, MissingRootAbortsWithNothingMarked) {
  write("a.jpg", "hello");
  ASSERT_EQ(scan().Status, "completed");
  fs::remove_all(root_.Path);

  Result r = scan();
  EXPECT_EQ(r.Status, "aborted");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "root " + root_.Path + " is not readable (stat " + root_.Path +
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
  s.hash = [&](const std::string& p, std::span<std::byte> buf) -> base::Result<std::string> {
    if (p == locked) return base::Fail("open " + p + ": file is locked");
    return HashFile(p, buf);
  };
  Result r = scan(ctx_, s);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.MarkedMissing, 1);
  EXPECT_EQ(err_.str(), "warn: " + locked + ": open " + locked + ": file is locked\n");
  EXPECT_EQ(live(), (std::map<std::string, std::string>{{"a.jpg", kHelloSHA}}));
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
  s.hash = [&](const std::string& p, std::span<std::byte> buf) {
    std::error_code ec;
    fs::remove_all(root_.Path, ec);
    return HashFile(p, buf);
  };
  Result r = scan(ctx_, s);
  EXPECT_EQ(r.Status, "aborted");
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->Text(), HasSubstr("root " + root_.Path + " became unreadable during scan ("));
  EXPECT_THAT(r.Err->Text(), HasSubstr(") — aborted, nothing marked missing"));
  EXPECT_EQ(r.MarkedMissing, 0);
  EXPECT_EQ(live().size(), 20u);
  EXPECT_THAT(err_.str(), HasSubstr("warn: "));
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
  EXPECT_EQ(err_.str(), warning);

  ASSERT_EQ(vol.MountAt(abs("nas")), "");
  Result back = scan();
  EXPECT_EQ(back.Hashed, 0);
  EXPECT_EQ(back.MarkedMissing, 0);
  EXPECT_EQ(err_.str(), "");

  // While a scan runs: the files ahead of the volume hold the walk until the first of them is
  // hashed, and that unmounts it.
  for (int i = 0; i < 300; ++i) write(fmt::format("a/{:04}.txt", i), std::to_string(i));
  std::once_flag once;
  std::string unmounted;
  Seams s;
  s.hash = [&](const std::string& p, std::span<std::byte> buf) {
    std::call_once(once, [&] { unmounted = vol.UnmountFrom(abs("nas")); });
    return HashFile(p, buf);
  };
  Result during = scan(ctx_, s);
  ASSERT_EQ(unmounted, "");
  EXPECT_EQ(during.Status, "completed");
  EXPECT_EQ(during.MarkedMissing, 0);
  EXPECT_EQ(live().count("nas/a.jpg"), 1u);
  EXPECT_EQ(live().count("nas/sub/b.jpg"), 1u);
  EXPECT_EQ(err_.str(), warning);
}

TEST_F(ScanTest, RootReplacedByAFileMidScanMarksNothingMissing) {
  write("a/f.txt", "abc");
  write("b/g.txt", "abc");
  ASSERT_EQ(scan().Status, "completed");
  fs::last_write_time(abs("a/f.txt"), fs::last_write_time(abs("a/f.txt")) + std::chrono::seconds(1));
  Seams s;
  s.hash = [&](const std::string& p, std::span<std::byte> buf) {
    auto h = HashFile(p, buf);
    std::error_code ec;
    fs::remove_all(root_.Path, ec);
    tmp_.Write("root", "now a file");
    return h;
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
  for (int i = 0; i < 700; ++i) write(fmt::format("d{:02}/f{:03}.txt", i / 50, i), std::to_string(i));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Seams s;
  int flushes = 0;
  s.after_flush = [&, cancel = cancel](std::size_t n) {
    EXPECT_EQ(n, 300u);
    if (++flushes == 1) cancel();
  };
  Result r = scan(ctx, s);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(r.Status, "aborted");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "scan of " + root_.Path +
                               " interrupted (context canceled) — aborted, nothing marked missing");
  EXPECT_EQ(r.MarkedMissing, 0);
  EXPECT_LT(r.FilesSeen, 700);
  const auto rows = live();
  EXPECT_EQ(rows.size(), 301u);  // the first batch and the file deleted before the scan
  EXPECT_TRUE(rows.contains("old.txt"));
  EXPECT_EQ(lastScanCount("aborted"), 1);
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
  Result r = scan::Run(ctx_, *db_, root_, Options{.Workers = 0, .Quiet = true});
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Hashed, 10);
  EXPECT_EQ(live().size(), 10u);
}

}  // namespace
}  // namespace mirevo::scan
