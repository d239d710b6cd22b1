/*
 * Drives the watch engine one step at a time over a real temporary directory and index database,
 * with a fake clock and with hand-made events in place of a backend. A test changes files first,
 * reports paths with notify(), then moves the clock by one debounce and runs a step, usually
 * twice, because a new path is committed only after two observations agree. It then compares the
 * returned Delta with the rows in the database, the pending entries, the hash count and the log.
 * Roots must be registered before start(), which hands them to the engine and runs the first full
 * scan.
 */
#include "watch/engine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/fake_clock.h"
#include "index/db.h"
#include "testing/temp_dir.h"
#include "testing/volume.h"
#include "watch/engine_internal.h"

namespace mirevo::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Expected hashes of files that hold exactly "hello" and "alpha". Both texts are 5 bytes long, so
// size alone does not tell them apart.
constexpr const char* kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr const char* kAlpha = "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8";
// Adds the lists of `d` to those of `into`.
void merge(Delta& into, const Delta& d) {
  // Only the four lists of file changes are carried over. Scanned, Aborted, Unstable and the other
  // fields keep the value they had in `into`, so don't check them on a merged delta as if they
  // covered both steps.
  auto add = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
  add(into.Entered, d.Entered);
  add(into.Left, d.Left);
  add(into.Changed, d.Changed);
  add(into.Moved, d.Moved);
}

// Expected hash of a file that holds "same".
constexpr const char* kSame = "0967115f2813a3541eaef77de9d9d5773f1c0c04314b0bbfe4ff3b3b1c55b5d5";

// The backend side of the engine: remembers what it was asked to watch.
class recordingHooks final : public Hooks {
 public:
  // Always succeeds, so in these tests a root is unavailable only because of what lies on disk.
  base::Status AddRoot(const std::string& path) override {
    roots.push_back(path);
    return {};
  }
  void AddTree(const std::string& path) override { trees.push_back(path); }

  std::vector<std::string> roots;
  std::vector<std::string> trees;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database lives in "data", beside "root" and not inside it, so its own writes do not land
    // in the watched tree.
    auto db = index::Open(ctx_, tmp_.Sub("data"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    root_ = tmp_.Sub("root");
    fs::create_directories(root_);
    root_rec_ = addRoot(root_);
  }

  // Registers the root in the database and in roots_, the list start() passes to the engine, so
  // call it before start(). A failure marks the test failed and goes on with ID 0.
  index::Root addRoot(const std::string& path) {
    auto id = db_->AddRoot(ctx_, path, 0);
    EXPECT_TRUE(id) << id.error().Text();
    roots_.push_back(index::Root{id.value_or(0), path, 0});
    return roots_.back();
  }

  // The engine gets pointers to members of the fixture, which outlive an engine held in a local
  // variable of the test body.
  Options options() {
    Options o;
    o.Clock = &clock_;
    o.Log = &log_;
    o.Workers = 2;
    o.Hooks = &hooks_;
    return o;
  }

  // A new engine after its first step, which scans every root in full.
  std::unique_ptr<Engine> start(Options o) {
    auto e = Engine::New(ctx_, *db_, roots_, std::move(o));
    EXPECT_TRUE(e) << e.error().Text();
    if (!e) return nullptr;
    // The first step must be due without moving the clock, and it reports one scan for each root.
    // It uses up the baseline, so later deltas hold only what the test did. Files read by this
    // scan are not counted in Hashes(), which is why tests can expect 0 after it.
    EXPECT_TRUE((*e)->Due());
    Delta d = step(**e);
    EXPECT_EQ(d.Scanned.size(), roots_.size());
    return std::move(*e);
  }
  std::unique_ptr<Engine> start() { return start(options()); }

  // A failed step fails the test but still returns the delta. A test that expects an error calls
  // Step() itself.
  Delta step(Engine& e) {
    Delta d;
    auto st = e.Step(ctx_, d);
    EXPECT_TRUE(st) << st.error().Text();
    return d;
  }
  // Advances the clock by `d`, which must make a step due, and runs it.
  Delta stepAfter(Engine& e, Duration d) {
    clock_.Advance(d);
    EXPECT_TRUE(e.Due());
    return step(e);
  }

  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  std::string write(std::string_view rel, std::string_view content) {
    return tmp_.Write("root/" + std::string(rel), content);
  }
  void append(std::string_view rel, std::string_view more) {
    std::ofstream f(path(rel), std::ios::app | std::ios::binary);
    f << more;
  }
  // Only tells the engine about a path. Nothing here watches the disk, so a change that is not
  // reported this way goes unnoticed until a scan.
  void notify(Engine& e, std::string_view rel) { e.Notify(Event{path(rel)}); }
  // Sets a file's modification time (seconds and nanoseconds since the Unix epoch; before it
  // when negative), links not followed.
  void setMtime(std::string_view rel, std::int64_t sec, long nsec = 0) {
    // The access time is left as it is. Nanoseconds count forward even when the seconds are
    // negative: -2 with 500,000,000 means 1.5 s before the epoch.
    const timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  // Makes every file under the root an hour old: files that existed for a while before the
  // engine started, whose rows can vouch for their content.
  void backdate() {
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      // is_regular_file() follows links, so links need the second test; otherwise the time of a
      // link's target, perhaps outside the root, would be moved.
      if (e.is_regular_file() && !e.is_symlink()) {
        fs::last_write_time(e.path(), fs::last_write_time(e.path()) - 1h);
      }
    }
  }
  // Reads the real clock and not clock_, for file times placed a few seconds ahead of the scan
  // that will hash them.
  static std::int64_t wallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               base::RealClock().Now().time_since_epoch())
        .count();
  }

  // Returns rows marked missing as well, so a row that exists does not mean the file is there; use
  // live() for that. A null `root` means the fixture's own root. A failed query fails the test and
  // looks like no row.
  std::optional<index::File> row(std::string_view rel, const index::Root* root = nullptr) {
    auto r = db_->GetFile(ctx_, (root ? *root : root_rec_).ID, rel);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(std::nullopt);
  }
  bool live(std::string_view rel) {
    auto r = row(rel);
    return r && !r->MissingSinceNs;
  }
  // A failed query gives -1, which matches no expected count.
  std::int64_t liveCount() { return db_->LiveCount(ctx_, root_rec_.ID).value_or(-1); }

  int logCount(std::string_view needle) { return static_cast<int>(log_.Count(needle)); }
  // How many log lines are exactly `line`.
  int lineCount(const std::string& line) {
    return static_cast<int>(std::ranges::count(log_.Lines(), line));
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  // Declared after tmp_, so it is destroyed first, before the TempDir that holds its files.
  std::unique_ptr<index::DB> db_;
  // Starts at the real time: the full scans run on it too, and a file's row vouches for its
  // content only when the file is older than the moment it was hashed.
  base::FakeClock clock_{base::RealClock().Now()};
  recordingHooks hooks_;
  std::string root_;
  index::Root root_rec_;
  std::vector<index::Root> roots_;
  base::CaptureSink log_;
};

// With the event at 0 s, the step at 3 s makes the first observation and the step at 6 s sees the
// same file and commits it. One millisecond before the debounce ends nothing may be due.
TEST_F(EngineTest, FileWrittenOnceCommitsOneDebounceAfterItIsFirstObserved) {
  auto e = start();
  write("a.txt", "hello");
  notify(*e, "a.txt");
  EXPECT_EQ(e->Pending(), 1u);

  clock_.Advance(3s - 1ms);
  EXPECT_FALSE(e->Due());
  clock_.Advance(1ms);
  ASSERT_TRUE(e->Due());
  Delta first = step(*e);
  EXPECT_EQ(first.Unstable, 1);
  EXPECT_FALSE(first.Dirty());
  EXPECT_FALSE(row("a.txt"));
  // The next look is timed from this step and not from the event.
  EXPECT_EQ(e->NextDeadline(), clock_.Now() + 3s);

  Delta second = stepAfter(*e, 3s);
  EXPECT_THAT(second.Entered, ElementsAre(Change{root_, "a.txt", kHello, 5}));
  EXPECT_EQ(second.Unstable, 0);
  EXPECT_EQ(e->Pending(), 0u);
  auto r = row("a.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SHA256, kHello);
  EXPECT_EQ(r->Kind, "document");
  EXPECT_FALSE(r->MissingSinceNs);
}

// A download's part file changes for as long as the download runs; it is never recorded,
// whether named by the inbox rule or by the download journal (read afresh at every step).
TEST_F(EngineTest, PartFilesOfDownloadsAreNeverRecorded) {
  // Three names are tried: a .part file below the inbox, a file listed in the download journal,
  // and a .part file elsewhere. Only the last is recorded, so the ending alone does not exclude a
  // file.
  Options o = options();
  o.Inbox = path("inbox");
  auto e = start(std::move(o));
  write("inbox/2024/01/a.jpg.part", "half");
  write("elsewhere/b.tmp", "half");
  write("docs/c.part", "hello");
  // Added after the engine has started, so a journal read once at start would miss it.
  ASSERT_TRUE(db_->AddPullPart(ctx_, path("elsewhere/b.tmp"), 1));
  for (auto rel : {"inbox/2024/01/a.jpg.part", "elsewhere/b.tmp", "docs/c.part"}) notify(*e, rel);
  // A folder that appears with a part file inside is looked over too.
  write("inbox/2024/02/d.jpg.part", "half");
  notify(*e, "inbox/2024/02");
  stepAfter(*e, 3s);
  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Entered, ElementsAre(Change{root_, "docs/c.part", kHello, 5}));
  EXPECT_FALSE(row("inbox/2024/01/a.jpg.part"));
  EXPECT_FALSE(row("inbox/2024/02/d.jpg.part"));
  EXPECT_FALSE(row("elsewhere/b.tmp"));
  EXPECT_TRUE(live("docs/c.part"));
  EXPECT_EQ(e->Pending(), 0u);
}

// The steps at 3 s and 6 s see 5 and then 10 bytes, so they disagree and the wait starts over. The
// step at 9 s sees 10 bytes again and commits.
TEST_F(EngineTest, GrowingFileWaitsUntilTwoObservationsAgree) {
  auto e = start();
  write("clip.mov", "12345");
  notify(*e, "clip.mov");
  EXPECT_EQ(stepAfter(*e, 3s).Unstable, 1);

  append("clip.mov", "67890");
  notify(*e, "clip.mov");
  Delta grown = stepAfter(*e, 3s);
  EXPECT_EQ(grown.Unstable, 1);
  EXPECT_FALSE(grown.Dirty());

  // No event this time: the still-pending entry is looked at again one debounce later.
  Delta settled = stepAfter(*e, 3s);
  ASSERT_EQ(settled.Entered.size(), 1u);
  EXPECT_EQ(settled.Entered[0].Size, 10);
  EXPECT_EQ(row("clip.mov")->Kind, "video");
}

// The new time no longer matches the row, so the file is read once. The hash is the same, so only
// the row's time moves, by 10 s, and the delta stays empty.
TEST_F(EngineTest, TouchedFileUpdatesItsRowWithoutAChange) {
  write("a.txt", "hello");
  auto e = start();
  auto before = row("a.txt");
  fs::last_write_time(path("a.txt"), fs::last_write_time(path("a.txt")) + 10s);
  notify(*e, "a.txt");
  stepAfter(*e, 3s);
  Delta d = stepAfter(*e, 3s);
  EXPECT_FALSE(d.Dirty());
  EXPECT_EQ(e->Hashes(), 1);
  auto after = row("a.txt");
  EXPECT_EQ(after->MtimeUnix, before->MtimeUnix + 10);
  EXPECT_EQ(after->SHA256, kHello);
}

// The vanished path needs two observations just like the new one, hence the Unstable count of 2
// after the first step. Both settle in the same step, which lets them be paired as one move.
TEST_F(EngineTest, RenameWithinAFolderIsOneMove) {
  write("pics/a.jpg", "hello");
  auto e = start();
  fs::rename(path("pics/a.jpg"), path("pics/b.jpg"));
  notify(*e, "pics/a.jpg");
  notify(*e, "pics/b.jpg");
  EXPECT_EQ(stepAfter(*e, 3s).Unstable, 2);
  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Moved, ElementsAre(Move{root_, "pics/a.jpg", "pics/b.jpg", kHello}));
  EXPECT_THAT(d.Entered, IsEmpty());
  EXPECT_THAT(d.Left, IsEmpty());
  EXPECT_FALSE(live("pics/a.jpg"));
  EXPECT_TRUE(row("pics/a.jpg"));  // kept, marked missing
  EXPECT_TRUE(live("pics/b.jpg"));
}

TEST_F(EngineTest, MovedFolderIsAllMovesWithoutReadingAFile) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    write(fmt::format("trip/day{}/img{:03}.jpg", i % 3, i), fmt::format("photo {}", i));
  }
  // Must run before start(): with times an hour old, the scanned rows can vouch for the files. A
  // rename keeps size and time, so nothing needs to be read.
  backdate();
  auto e = start();
  fs::rename(path("trip"), path("trip 2024"));
  notify(*e, "trip");
  notify(*e, "trip 2024");
  stepAfter(*e, 3s);
  // Only the folder's new name is passed to the backend to be watched.
  EXPECT_THAT(hooks_.trees, ElementsAre(path("trip 2024")));
  Delta d = stepAfter(*e, 3s);

  EXPECT_EQ(d.Moved.size(), static_cast<std::size_t>(kFiles));
  EXPECT_THAT(d.Entered, IsEmpty());
  EXPECT_THAT(d.Left, IsEmpty());
  EXPECT_EQ(e->Hashes(), 0);
  for (const Move& m : d.Moved) {
    // The first 4 characters are "trip", so "trip/day1/img001.jpg" must have become "trip
    // 2024/day1/img001.jpg".
    EXPECT_EQ(m.To, "trip 2024" + m.From.substr(4));
    EXPECT_EQ(m.SHA256, row(m.To)->SHA256);
  }
  // No live row may be left under the old name. This also shows that "trip" is matched as a whole
  // folder name, since "trip 2024" begins with the same letters.
  EXPECT_EQ(db_->FilesUnder(ctx_, root_rec_.ID, "trip")->size(), 0u);
  EXPECT_EQ(db_->FilesUnder(ctx_, root_rec_.ID, "trip 2024")->size(),
            static_cast<std::size_t>(kFiles));
}

TEST_F(EngineTest, IdenticalContentTwiceWhileOneCopyVanishes) {
  write("x.txt", "same");
  auto e = start();
  fs::remove(path("x.txt"));
  write("y1.txt", "same");
  write("y2.txt", "same");
  // y2.txt is reported before y1.txt on purpose. The move still goes to y1.txt, the first in path
  // order, so the result does not hang on the order of events. The other copy counts as entered.
  for (auto rel : {"x.txt", "y2.txt", "y1.txt"}) notify(*e, rel);
  stepAfter(*e, 3s);
  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Moved, ElementsAre(Move{root_, "x.txt", "y1.txt", kSame}));
  EXPECT_THAT(d.Entered, ElementsAre(Change{root_, "y2.txt", kSame, 4}));
  EXPECT_THAT(d.Left, IsEmpty());
}

// A vanished file may be half of a move whose copy is still being written, so its deletion waits
// while another file is unstable. The wait has an end: after three held steps the fourth reports
// the deletion, even though big.bin has grown again.
TEST_F(EngineTest, DeletionIsHeldWhileSomethingElseIsStillChanging) {
  write("a.txt", "alpha");
  auto e = start();
  fs::remove(path("a.txt"));
  write("big.bin", "1");
  notify(*e, "a.txt");
  notify(*e, "big.bin");
  EXPECT_EQ(stepAfter(*e, 3s).Unstable, 2);

  for (int hold = 1; hold <= 3; ++hold) {
    // Growing the file before each step makes the two latest observations differ, which keeps
    // big.bin unstable.
    append("big.bin", "1");
    notify(*e, "big.bin");
    Delta d = stepAfter(*e, 3s);
    EXPECT_EQ(d.Held, 1) << "hold " << hold;
    EXPECT_EQ(d.Unstable, 1);
    EXPECT_THAT(d.Left, IsEmpty());
    EXPECT_TRUE(live("a.txt"));
  }
  append("big.bin", "1");
  notify(*e, "big.bin");
  Delta d = stepAfter(*e, 3s);
  EXPECT_EQ(d.Held, 0);
  EXPECT_THAT(d.Left, ElementsAre(Change{root_, "a.txt", kAlpha, 5}));
  EXPECT_FALSE(live("a.txt"));
}

// The backup copy already has a live row with the same hash, so there is no move to wait for. The
// deletion goes through at once although big.bin is still unstable.
TEST_F(EngineTest, DeletionIsNeverHeldWhenItsContentLivesElsewhere) {
  write("a.txt", "alpha");
  write("backup/a.txt", "alpha");
  auto e = start();
  fs::remove(path("a.txt"));
  write("big.bin", "1");
  notify(*e, "a.txt");
  notify(*e, "big.bin");
  stepAfter(*e, 3s);
  append("big.bin", "1");
  notify(*e, "big.bin");
  Delta d = stepAfter(*e, 3s);
  EXPECT_EQ(d.Held, 0);
  EXPECT_EQ(d.Unstable, 1);
  EXPECT_THAT(d.Left, ElementsAre(Change{root_, "a.txt", kAlpha, 5}));
}

TEST_F(EngineTest, HeldDeletionBecomesAMoveWhenTheCopyCompletes) {
  const std::string content(100000, 'c');
  write("a.raw", content);
  auto e = start();
  const std::string sha = row("a.raw")->SHA256;
  fs::remove(path("a.raw"));
  // Only 40,000 of the 100,000 bytes are there at the first observation. The rest arrives before
  // the second, so the copy is unstable and the deletion is held; the third step sees the full
  // size again, hashes it and pairs the two paths.
  write("moved/a.raw", content.substr(0, 40000));
  notify(*e, "a.raw");
  notify(*e, "moved/a.raw");
  stepAfter(*e, 3s);

  append("moved/a.raw", content.substr(40000));
  notify(*e, "moved/a.raw");
  Delta held = stepAfter(*e, 3s);
  EXPECT_EQ(held.Held, 1);
  EXPECT_FALSE(held.Dirty());

  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Moved, ElementsAre(Move{root_, "a.raw", "moved/a.raw", sha}));
  EXPECT_THAT(d.Left, IsEmpty());
  EXPECT_THAT(d.Entered, IsEmpty());
}

TEST_F(EngineTest, FileThatChangesWhileHashedStaysPending) {
  Options o = options();
  // The hook captures this by reference, so it is declared before the engine and outlives it.
  bool grown = false;
  o.Hash = [&](const base::Context& ctx, const std::string& p, const scan::Seen& seen,
               std::span<std::byte> buf) {
    if (!grown) {
      grown = true;
      // Grows the file between its second observation and the reading: `seen` describes 5 bytes
      // while 9 are on disk. It happens once only, so that the next step can settle.
      append("log.txt", "more");
    }
    return scan::HashFile(ctx, p, seen, buf);
  };
  auto e = start(o);
  write("log.txt", "hello");
  notify(*e, "log.txt");
  stepAfter(*e, 3s);
  Delta d = stepAfter(*e, 3s);
  EXPECT_FALSE(d.Dirty());
  EXPECT_EQ(d.Unstable, 1);
  EXPECT_EQ(e->Pending(), 1u);
  EXPECT_FALSE(row("log.txt"));

  Delta later = stepAfter(*e, 3s);
  ASSERT_EQ(later.Entered.size(), 1u);
  // The 9 bytes are "hello" and "more" together; nothing was recorded for the 5 bytes seen
  // earlier.
  EXPECT_EQ(later.Entered[0].Size, 9);
}

TEST_F(EngineTest, UnreadableButStableFileIsGivenUpAndLogged) {
  Options o = options();
  o.Hash = [](const base::Context&, const std::string&, const scan::Seen&,
              std::span<std::byte>) -> base::Result<std::string> {
    // A permission error is not expected to pass by itself, so the entry is dropped after one
    // logged attempt, which still counts in Hashes(). Compare the test below, where running out of
    // open files is retried.
    return base::Fail(base::OsError("open locked.doc", EACCES));
  };
  auto e = start(o);
  write("locked.doc", "secret");
  notify(*e, "locked.doc");
  stepAfter(*e, 3s);
  Delta d = stepAfter(*e, 3s);
  EXPECT_FALSE(d.Dirty());
  EXPECT_EQ(d.Unstable, 0);
  EXPECT_EQ(e->Pending(), 0u);
  EXPECT_EQ(e->Hashes(), 1);
  EXPECT_EQ(
      logCount("watch: hashing " + path("locked.doc") + ": open locked.doc: Permission denied"), 1);
  EXPECT_FALSE(row("locked.doc"));
}

TEST_F(EngineTest, HashingThatRanShortOfOpenFilesIsTriedAgainAndLosesNothing) {
  write("a.jpg", "hello");
  Options o = options();
  int calls = 0;
  o.Hash = [&](const base::Context& ctx, const std::string& p, const scan::Seen& seen,
               std::span<std::byte> buf) -> base::Result<std::string> {
    // Only the first call fails, with an error that says something about the process and nothing
    // about the file.
    if (++calls == 1) return base::Fail(base::OsError("open " + p, EMFILE));
    return scan::HashFile(ctx, p, seen, buf);
  };
  auto e = start(o);
  // The content moves to a new file: while the new one cannot be read, the old row must not
  // be taken for lost.
  fs::remove(path("a.jpg"));
  write("b.jpg", "hello");
  setMtime("b.jpg", 1700000000);  // not the old row's time: only its hash can pair them
  notify(*e, "a.jpg");
  notify(*e, "b.jpg");
  stepAfter(*e, 3s);
  Delta short_of = stepAfter(*e, 3s);
  // The scan in start() hashed a.jpg without going through this hook, so the single call is the
  // failed one for b.jpg.
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(short_of.Left, IsEmpty());
  // Had the old row been given up here, the next step would report a file left and a file entered
  // where there was one move.
  EXPECT_TRUE(live("a.jpg"));
  EXPECT_GE(short_of.Unstable, 1);

  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Moved, ElementsAre(Move{root_, "a.jpg", "b.jpg", kHello}));
  EXPECT_THAT(d.Left, IsEmpty());
  EXPECT_TRUE(live("b.jpg"));
  EXPECT_EQ(e->Pending(), 0u);
}

// A path that now names a directory counts as gone for the file's row. The two contents differ, so
// the result is a deletion and a new file and not a move.
TEST_F(EngineTest, FileReplacedByDirectoryOfTheSameNameLeaves) {
  write("notes", "alpha");
  auto e = start();
  fs::remove(path("notes"));
  write("notes/a.txt", "hello");
  notify(*e, "notes");
  notify(*e, "notes/a.txt");
  EXPECT_EQ(stepAfter(*e, 3s).Unstable, 2);
  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Left, ElementsAre(Change{root_, "notes", kAlpha, 5}));
  EXPECT_THAT(d.Entered, ElementsAre(Change{root_, "notes/a.txt", kHello, 5}));
  EXPECT_FALSE(live("notes"));
  EXPECT_TRUE(live("notes/a.txt"));
  EXPECT_EQ(e->Pending(), 0u);
}

TEST_F(EngineTest, DirectoryReplacedByFileOfTheSameNameLeaves) {
  write("notes/a.txt", "alpha");
  auto e = start();
  // Moved out of the root: only the directory's own path is reported.
  fs::rename(path("notes"), tmp_.Sub("elsewhere"));
  write("notes", "hello");
  notify(*e, "notes");
  // The second unstable entry is notes/a.txt, which no event named: the engine has to find it
  // through the rows below the reported path.
  EXPECT_EQ(stepAfter(*e, 3s).Unstable, 2);
  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Left, ElementsAre(Change{root_, "notes/a.txt", kAlpha, 5}));
  EXPECT_THAT(d.Entered, ElementsAre(Change{root_, "notes", kHello, 5}));
  EXPECT_FALSE(live("notes/a.txt"));
  EXPECT_EQ(e->Pending(), 0u);
}

// Paths reached through a link below the root are not in the root, whatever lies at the
// link's end; a time before 1970 is rounded as the scanner rounds it. Each case settles in
// two steps to exactly the live rows it names, reading no more files than it says.
class EngineSettleTest;
struct SettleCase {
  std::string name;
  std::function<void(EngineSettleTest&)> before;  // files as the first scan finds them
  std::function<void(EngineSettleTest&)> change;  // what happens while the engine runs
  std::vector<std::string> notified;              // paths the backend reports
  std::vector<std::string> live;                  // live rows afterwards, in path order
  // The root's path and the hashes are known only at run time, so cases leave them empty here.
  std::vector<Move> moved{};                      // root and hash filled in by the test
  // Files the engine itself reads after the first scan; that scan's own reading is not part of it.
  std::int64_t hashes = 0;
};

// googletest finds this by its name and argument type and prints the case's name on a failure,
// where it would otherwise dump the raw bytes of the struct.
void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

// The functions in a case are plain lambdas outside the fixture and cannot reach its protected
// members, so the ones they need are made public here.
class EngineSettleTest : public EngineTest, public ::testing::WithParamInterface<SettleCase> {
 public:
  using EngineTest::backdate;
  using EngineTest::path;
  using EngineTest::setMtime;
  using EngineTest::write;
  testing::TempDir& tmp() { return tmp_; }
};

TEST_P(EngineSettleTest, SettlesToTheLiveRowsOnDisk) {
  const SettleCase& c = GetParam();
  // Without this file a case that removes its folder would leave the root empty, and the engine
  // would then treat the whole root as unavailable and keep its rows.
  write("keep.txt", "keeps the root from looking unmounted");
  c.before(*this);
  auto e = start();
  c.change(*this);
  for (const auto& rel : c.notified) notify(*e, rel);
  Delta d = stepAfter(*e, 3s);
  clock_.Advance(3s);
  // A case may settle in the first step, and then nothing is due. Merging lets a move count
  // whichever of the two steps reports it.
  if (e->Due()) merge(d, step(*e));
  EXPECT_EQ(e->Pending(), 0u);
  EXPECT_EQ(e->Hashes(), c.hashes);
  std::vector<std::string> live;
  auto rows = db_->FilesUnder(ctx_, root_rec_.ID, "");
  ASSERT_TRUE(rows);
  for (const auto& f : *rows) live.push_back(f.RelPath);
  EXPECT_EQ(live, c.live);
  std::vector<Move> moved = c.moved;
  for (auto& m : moved) {
    m.Root = root_;
    auto r = row(m.To);
    // A missing row gives an empty hash, so the comparison below fails and shows the move instead
    // of reading through an empty optional.
    m.SHA256 = r ? r->SHA256 : "";
  }
  EXPECT_EQ(d.Moved, moved);
  EXPECT_THAT(d.Entered, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    LinksAndOldTimes, EngineSettleTest,
    ::testing::Values(SettleCase{
                          .name = "FolderReplacedByALinkToItsNewName",
                          .before =
                              [](EngineSettleTest& s) {
                                // Backdated so that the row can vouch for the file under its new
                                // name: the case expects no file to be read.
                                s.write("dir/x.jpg", "alpha");
                                s.backdate();
                              },
                          .change =
                              [](EngineSettleTest& s) {
                                fs::rename(s.path("dir"), s.path("dir.real"));
                                // The link's relative target is resolved from the folder that
                                // holds the link. dir/x.jpg can therefore still be opened, and a
                                // check that followed links would keep the old row live.
                                fs::create_directory_symlink("dir.real", s.path("dir"));
                              },
                          .notified = {"dir", "dir.real"},
                          .live = {"dir.real/x.jpg", "keep.txt"},
                          .moved = {Move{"", "dir/x.jpg", "dir.real/x.jpg", ""}},
                      },
                      SettleCase{
                          .name = "FolderReplacedByALinkToAFolderOutsideTheRoot",
                          .before =
                              [](EngineSettleTest& s) {
                                s.write("dir/x.jpg", "alpha");
                                s.tmp().Write("outside/x.jpg", "alpha");
                                s.backdate();
                              },
                          .change =
                              [](EngineSettleTest& s) {
                                fs::remove_all(s.path("dir"));
                                // The file behind the link has the same name and content as the
                                // one removed, so neither opening nor hashing dir/x.jpg would
                                // reveal that it is no longer in the root.
                                fs::create_directory_symlink(s.tmp().Sub("outside"), s.path("dir"));
                              },
                          .notified = {"dir", "dir/x.jpg"},
                          .live = {"keep.txt"},
                      },
                      SettleCase{
                          .name = "FolderReplacedByALinkToItself",
                          .before = [](EngineSettleTest& s) { s.write("d/a.txt", "alpha"); },
                          .change =
                              [](EngineSettleTest& s) {
                                fs::remove_all(s.path("d"));
                                // Resolving this path fails with a link loop error and not with
                                // "no such file". It must still count as gone, or the entry would
                                // stay pending.
                                fs::create_directory_symlink("d", s.path("d"));
                              },
                          .notified = {"d/a.txt"},
                          .live = {"keep.txt"},
                      },
                      SettleCase{
                          .name = "ModifiedHalfASecondBefore1970",
                          .before =
                              [](EngineSettleTest& s) {
                                s.write("old.txt", "alpha");
                                // This is 1.5 s before the epoch. Rounded down it gives -2, as in
                                // the scanned row; rounded toward zero it would give -1, the row
                                // would no longer match and the file would be read.
                                s.setMtime("old.txt", -2, 500'000'000);
                              },
                          .change = [](EngineSettleTest&) {},
                          .notified = {"old.txt"},
                          .live = {"keep.txt", "old.txt"},
                      }),
    [](const auto& info) { return info.param.name; });

TEST_F(EngineTest, RowsFromBefore1970KeepTheScannersSecond) {
  write("old.txt", "alpha");
  setMtime("old.txt", -2, 500'000'000);
  auto e = start();
  // Rounded down from -1.5 s. Scanner and engine must agree on the second, or a file recorded by
  // one would look changed to the other.
  EXPECT_EQ(row("old.txt")->MtimeUnix, -2);
  // A new file of the same age is recorded with the same second by the engine.
  write("new.txt", "hello");
  setMtime("new.txt", -2, 500'000'000);
  notify(*e, "new.txt");
  stepAfter(*e, 3s);
  EXPECT_EQ(stepAfter(*e, 3s).Entered.size(), 1u);
  EXPECT_EQ(row("new.txt")->MtimeUnix, -2);
}

// A row's size and second vouch for its content only when that second lies at least 2 s
// before the content was hashed; otherwise the file is read again.
TEST_F(EngineTest, SameSizeRewriteInTheSecondOfTheHashIsReadAgain) {
  write("f.txt", "alpha");
  // Later than the scan that hashes it: as if written in the very second of the hash.
  const std::int64_t t = wallSeconds() + 5;
  setMtime("f.txt", t);
  auto e = start();
  ASSERT_EQ(row("f.txt")->SHA256, kAlpha);
  // Again 5 bytes, and the time is set back to the same second, so size and time match the old row
  // exactly. Only reading the file shows the change.
  write("f.txt", "hellx");
  setMtime("f.txt", t);
  notify(*e, "f.txt");
  stepAfter(*e, 3s);
  Delta d = stepAfter(*e, 3s);
  ASSERT_EQ(d.Changed.size(), 1u);
  EXPECT_EQ(row("f.txt")->SHA256, d.Changed[0].SHA256);
  EXPECT_NE(d.Changed[0].SHA256, kAlpha);
}

TEST_F(EngineTest, ReappearingFileIsReadAgainWhenItsRowCannotVouch) {
  write("f.txt", "alpha");
  const std::int64_t t = wallSeconds() + 5;
  setMtime("f.txt", t);
  write("other.txt", "keeps the root from looking unmounted");
  auto e = start();
  // The deletion leaves a row marked missing with the old size, time and hash. The file then comes
  // back with the same size and time but other content; reviving the row unread would record the
  // hash of "alpha" for a file that holds "hello".
  fs::remove(path("f.txt"));
  notify(*e, "f.txt");
  stepAfter(*e, 3s);
  EXPECT_EQ(stepAfter(*e, 3s).Left.size(), 1u);
  write("f.txt", "hello");
  setMtime("f.txt", t);
  notify(*e, "f.txt");
  stepAfter(*e, 3s);
  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Entered, ElementsAre(Change{root_, "f.txt", kHello, 5}));
}

// Size and second match a row whose time lies an hour before its hash, so one observation is
// enough: nothing stays pending and nothing is read.
TEST_F(EngineTest, OldUnchangedFileIsNotReadAgain) {
  write("f.txt", "alpha");
  backdate();
  auto e = start();
  notify(*e, "f.txt");
  Delta d = stepAfter(*e, 3s);
  EXPECT_EQ(d.Unstable, 0);
  EXPECT_EQ(e->Pending(), 0u);
  EXPECT_EQ(e->Hashes(), 0);
}

// Files of a moved folder whose rows cannot vouch for their content are read, and still
// paired as moves by what they hold.
TEST_F(EngineTest, MovedFolderOfFreshFilesIsPairedByContent) {
  // Both files hold 5 bytes and get times ahead of the scan, so size and time can neither vouch
  // for them nor tell them apart. One reading per file settles which is which.
  write("trip/a.jpg", "alpha");
  write("trip/b.jpg", "hello");
  setMtime("trip/a.jpg", wallSeconds() + 5);
  setMtime("trip/b.jpg", wallSeconds() + 5);
  auto e = start();
  fs::rename(path("trip"), path("trip2"));
  notify(*e, "trip");
  notify(*e, "trip2");
  stepAfter(*e, 3s);
  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Moved, ElementsAre(Move{root_, "trip/a.jpg", "trip2/a.jpg", kAlpha},
                                   Move{root_, "trip/b.jpg", "trip2/b.jpg", kHello}));
  EXPECT_EQ(e->Hashes(), 2);
}

// A volume mounted below the root (a share at Pictures/NAS inside the root Pictures) that is
// unmounted leaves an empty folder behind: its rows are left alone, by the engine and by its
// full rescans, until it is back; then nothing on it is read again.
TEST_F(EngineTest, UnmountedVolumeBelowTheRootIsUnavailableNotDeleted) {
  fs::create_directories(tmp_.Sub("store"));
  testing::Volume vol(tmp_.Sub("store"));
  if (!vol.Error().empty()) GTEST_SKIP() << "cannot mount a volume here: " << vol.Error();
  // Written after the volume is mounted at the store; earlier files would lie in the directory
  // beneath it and be hidden. The bind mount below shows the same files at nas.
  tmp_.Write("store/a.jpg", "alpha");
  tmp_.Write("store/sub/b.jpg", "hello");
  write("keep.txt", "keeps the root from looking unmounted");
  fs::create_directories(path("nas"));
  ASSERT_EQ(vol.MountAt(path("nas")), "");
  // Runs while the volume is mounted at nas, so the walk reaches its files too. That is what later
  // allows zero readings once it is back.
  backdate();
  auto e = start();
  ASSERT_TRUE(live("nas/a.jpg"));

  ASSERT_EQ(vol.UnmountFrom(path("nas")), "");
  // The folder is empty now, so the two files look just like deleted ones.
  for (auto rel : {"nas", "nas/a.jpg", "nas/sub/b.jpg"}) notify(*e, rel);
  Delta d = stepAfter(*e, 3s);
  clock_.Advance(3s);
  if (e->Due()) merge(d, step(*e));
  EXPECT_THAT(d.Left, IsEmpty());
  EXPECT_EQ(e->Pending(), 0u);
  EXPECT_TRUE(live("nas/a.jpg"));
  EXPECT_TRUE(live("nas/sub/b.jpg"));
  // The reported path is the mount point and not the root, which stays available with its other
  // files.
  EXPECT_THAT(e->RootHealth(), ElementsAre(RootError{path("nas"), errVolumeNotMounted().Text()}));
  EXPECT_EQ(logCount("watch: volume at " + path("nas") + " is not mounted"), 1);

  // A full rescan meanwhile leaves them alone too.
  e->RequestScan(root_);
  Delta rescan = stepAfter(*e, 3s);
  ASSERT_EQ(rescan.Scanned.size(), 1u);
  EXPECT_EQ(rescan.Scanned[0].MarkedMissing, 0);
  // keep.txt and the two files on the volume. The log line is not repeated by the rescan either.
  EXPECT_EQ(liveCount(), 3);
  EXPECT_EQ(logCount("watch: volume at " + path("nas") + " is not mounted"), 1);

  // Back: looked over without reading a file.
  ASSERT_EQ(vol.MountAt(path("nas")), "");
  // No event announces the return; the engine looks again by itself after at most this time.
  clock_.Advance(60s);
  ASSERT_TRUE(e->Due());
  Delta back;
  // The bound keeps the test from running forever if the engine were due again after each step.
  for (int i = 0; i < 3 && e->Due(); ++i) {
    merge(back, step(*e));
    clock_.Advance(3s);
  }
  EXPECT_EQ(logCount("watch: volume at " + path("nas") + " is mounted; looking it over"), 1);
  EXPECT_FALSE(back.Dirty());
  EXPECT_EQ(e->Hashes(), 0);
  EXPECT_EQ(e->Pending(), 0u);
  EXPECT_THAT(e->RootHealth(), IsEmpty());
  EXPECT_EQ(liveCount(), 3);
}

TEST_F(EngineTest, EmptyRootIsUnavailableNotDeleted) {
  write("a.jpg", "alpha");
  write("b.jpg", "hello");
  auto e = start();
  fs::remove(path("a.jpg"));
  fs::remove(path("b.jpg"));
  notify(*e, "a.jpg");
  notify(*e, "b.jpg");
  // A root that had rows and is now empty looks like a disk that is not mounted. The first step
  // already aborts, drops the pending entries and keeps both rows live, with no second
  // observation.
  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Aborted, ElementsAre(RootError{root_, errRootEmpty().Text()}));
  EXPECT_FALSE(d.Dirty());
  EXPECT_THAT(e->RootHealth(), ElementsAre(RootError{root_, errRootEmpty().Text()}));
  EXPECT_EQ(e->Pending(), 0u);
  EXPECT_EQ(liveCount(), 2);
  const std::string unavailable = "watch: root " + root_ + " unavailable (" +
                                  errRootEmpty().Text() +
                                  ") — pass aborted, nothing marked missing";
  EXPECT_EQ(lineCount(unavailable), 1);

  // Events only cause rechecks, which fail the same way: no new report, no new log line.
  notify(*e, "a.jpg");
  Delta again = stepAfter(*e, 3s);
  EXPECT_THAT(again.Aborted, IsEmpty());
  EXPECT_EQ(e->Pending(), 0u);
  EXPECT_EQ(lineCount(unavailable), 1);
  EXPECT_EQ(liveCount(), 2);

  write("a.jpg", "alpha");
  write("b.jpg", "hello");
  // The files are back but unreported, so the engine notices them only at its next recheck, 60 s
  // after the last one and not a millisecond sooner.
  clock_.Advance(60s - 1ms);
  EXPECT_FALSE(e->Due());
  // Forgets earlier requests, so the check below shows that recovery itself asks the backend to
  // watch the root again.
  hooks_.roots.clear();
  Delta back = stepAfter(*e, 1ms);
  EXPECT_THAT(back.Recovered, ElementsAre(root_));
  // The full rescan runs in the same step that finds the root back.
  ASSERT_EQ(back.Scanned.size(), 1u);
  EXPECT_EQ(back.Scanned[0].MarkedMissing, 0);
  EXPECT_THAT(e->RootHealth(), IsEmpty());
  EXPECT_THAT(hooks_.roots, ElementsAre(root_));
  EXPECT_EQ(lineCount("watch: root " + root_ + " is back; rescanning"), 1);
  EXPECT_EQ(liveCount(), 2);
}

TEST_F(EngineTest, RootReplacedByDirectoryWithContentIsRescanned) {
  write("a.jpg", "alpha");
  auto e = start();
  fs::rename(root_, tmp_.Sub("root.old"));
  // Writing the file creates a new directory at the root's path. Since it has content it is taken
  // as the root's new state: one rescan, and a.jpg, which is not in it, is marked missing.
  write("new.jpg", "hello");
  e->Notify(Event{root_});
  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Aborted, IsEmpty());
  ASSERT_EQ(d.Scanned.size(), 1u);
  EXPECT_EQ(d.Scanned[0].MarkedMissing, 1);
  EXPECT_TRUE(live("new.jpg"));
  EXPECT_FALSE(live("a.jpg"));
}

TEST_F(EngineTest, RootReplacedByEmptyDirectoryIsUnavailable) {
  write("a.jpg", "alpha");
  auto e = start();
  fs::rename(root_, tmp_.Sub("root.old"));
  // Same swap as above, but with an empty directory in its place. That is reported with its own
  // error, and the old rows stay live.
  fs::create_directories(root_);
  e->Notify(Event{root_});
  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Aborted, ElementsAre(RootError{root_, errRootReplaced().Text()}));
  EXPECT_TRUE(live("a.jpg"));
}

TEST_F(EngineTest, FailedCommitLeavesEverythingPending) {
  auto e = start();
  // Added after start(), so the first scan is not affected; from here on an insert into files
  // fails and aborts the commit.
  ASSERT_TRUE(db_->Exec(ctx_,
                        "CREATE TRIGGER fail_insert BEFORE INSERT ON files "
                        "BEGIN SELECT RAISE(ABORT, 'injected failure'); END"));
  write("a.txt", "hello");
  write("b.txt", "alpha");
  notify(*e, "a.txt");
  notify(*e, "b.txt");
  stepAfter(*e, 3s);
  clock_.Advance(3s);
  Delta d;
  // Calls Step() directly because step() would fail the test on the error. The delta must not
  // report changes that were never stored, and both entries must remain so that the next step can
  // commit them.
  auto st = e->Step(ctx_, d);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("injected failure"));
  EXPECT_FALSE(d.Dirty());
  EXPECT_EQ(e->Pending(), 2u);
  EXPECT_FALSE(row("a.txt"));

  ASSERT_TRUE(db_->Exec(ctx_, "DROP TRIGGER fail_insert"));
  Delta retry = stepAfter(*e, 3s);
  EXPECT_EQ(retry.Entered.size(), 2u);
  EXPECT_EQ(e->Pending(), 0u);
}

TEST_F(EngineTest, EventsOutsideRootsOrUnderSkippedNamesChangeNothing) {
  auto e = start();
  const auto deadline = e->NextDeadline();
  // One path shares the root's text as a prefix ("root2") without lying below it, and one is
  // relative. The skipped names appear at the top and further down. Notify() must drop these at
  // once, leaving even the deadline as it was.
  for (const std::string& p : {tmp_.Sub("elsewhere/x.jpg"), root_ + "2/x.jpg", path(".git/config"),
                               path("a/node_modules/x.js"), path("Thumbs.db"),
                               path("sub/.DS_Store"), std::string("relative/x")}) {
    e->Notify(Event{p});
    EXPECT_EQ(e->Pending(), 0u) << p;
    EXPECT_EQ(e->NextDeadline(), deadline) << p;
  }
}

TEST_F(EngineTest, NestedRootTakesEventsBelowIt) {
  const std::string inner = path("inner");
  fs::create_directories(inner);
  index::Root inner_rec = addRoot(inner);
  auto e = start();
  write("inner/f.txt", "hello");
  // The path lies below both roots and belongs to the inner one, relative to which it is recorded.
  // The "/./" shows that paths are normalised before they are matched.
  e->Notify(Event{inner + "/./f.txt"});
  stepAfter(*e, 3s);
  Delta d = stepAfter(*e, 3s);
  EXPECT_THAT(d.Entered, ElementsAre(Change{inner, "f.txt", kHello, 5}));
  EXPECT_TRUE(row("f.txt", &inner_rec));
}

TEST_F(EngineTest, RescanEventRescansRootAndDropsItsPendingEntries) {
  auto e = start();
  write("a.txt", "hello");
  notify(*e, "a.txt");
  // The full scan reads a.txt itself, so the entry pending from the event above is dropped and the
  // file is live after one step instead of two.
  e->Notify(Event{root_, /*Rescan=*/true});
  Delta d = stepAfter(*e, 3s);
  ASSERT_EQ(d.Scanned.size(), 1u);
  EXPECT_EQ(d.Scanned[0].Hashed, 1);
  EXPECT_EQ(e->Pending(), 0u);
  EXPECT_TRUE(live("a.txt"));
}

TEST_F(EngineTest, SafetyNetRescanDefaultsToSevenDays) {
  auto e = start();
  // 168 hours are seven days, counted from the first scan, since the clock has not moved since
  // then.
  EXPECT_EQ(e->NextDeadline(), clock_.Now() + 168h);
  clock_.Advance(168h);
  EXPECT_EQ(step(*e).Scanned.size(), 1u);
}

TEST_F(EngineTest, NegativeRescanEveryMeansNever) {
  Options o = options();
  o.RescanEvery = -1s;
  auto e = start(o);
  // With nothing pending and no rescan planned there is no deadline, and the result is empty.
  EXPECT_FALSE(e->NextDeadline());
}

TEST_F(EngineTest, MaxWaitBelowDebounceIsRaisedToIt) {
  Options o = options();
  o.Debounce = 5s;
  o.MaxWait = 1s;
  auto e = start(o);
  notify(*e, "a.txt");
  // Used as given, MaxWait would cut the wait to 1 s. The file need not exist, as only the
  // deadline is checked.
  EXPECT_EQ(e->NextDeadline(), clock_.Now() + 5s);
}

TEST_F(EngineTest, SteadyTrickleIsCutAtMaxWait) {
  Options o = options();
  o.MaxWait = 10s;
  auto e = start(o);
  const auto first = clock_.Now();
  // Events at 0 s to 8 s each put the deadline off by another 3 s, so nothing is due up to 9 s.
  for (int i = 0; i < 9; ++i) {
    notify(*e, "a.txt");
    clock_.Advance(1s);
    EXPECT_FALSE(e->Due());
  }
  // This event at 9 s would move the deadline to 12 s; MaxWait cuts it at 10 s after the first
  // event.
  notify(*e, "a.txt");
  EXPECT_EQ(e->NextDeadline(), first + 10s);
}

}  // namespace
}  // namespace mirevo::watch
