// The whole watcher on real files: inotify backend, engine, loop and index, on the real clock
// with a short debounce. Each test waits for the deltas it expects (bounded by a time-out that
// only catches a hang).

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "index/db.h"
#include "testing/temp_dir.h"
#include "testing/volume.h"
#include "watch/backend.h"
#include "watch/engine.h"
#include "watch/loop.h"

namespace mirevo::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Appends list by list in arrival order and removes no duplicates, so a path reported by two steps
// counts twice in the size checks below.
void merge(Delta& into, const Delta& d) {
  auto add = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
  add(into.Entered, d.Entered);
  add(into.Left, d.Left);
  add(into.Changed, d.Changed);
  add(into.Moved, d.Moved);
  add(into.Scanned, d.Scanned);
  add(into.Aborted, d.Aborted);
  add(into.Recovered, d.Recovered);
}

// The loop runs on thread_ and hands its deltas to the test through steps_. A test lays out its
// files, calls start(), changes the disk and reads the outcome with collect().
class WatchTest : public ::testing::Test {
 protected:
  // Registers the root but does not start the watcher, so a test can still create files that the
  // first scan should find.
  void SetUp() override {
    auto db = index::Open(ctx_, tmp_.Sub("data"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    root_ = tmp_.Sub("root");
    fs::create_directories(root_);
    auto id = db_->AddRoot(ctx_, root_, 0);
    ASSERT_TRUE(id);
    root_rec_ = index::Root{*id, root_, 0};
  }

  // The loop must end before its backend closes. backend_ is null when start() never ran, as after
  // a failed SetUp.
  void TearDown() override {
    stop();
    if (backend_) (void)backend_->Close();
  }

  // Ends the loop; only then may the test look at the engine.
  void stop() {
    // Makes a second call harmless: some tests stop the loop themselves and TearDown stops it
    // again.
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

  void start(int max_watches = 0) {
    // One backend serves as both the engine's Hooks and the loop's Source, so it has to exist
    // before either is set up.
    backend_ = NewBackend(BackendOptions{.MaxWatches = max_watches, .Log = {}});
    ASSERT_TRUE(backend_->AddRoot(root_));
    Options o;
    // These intervals are real time, kept far below the 60 s limit in collect().
    o.Debounce = 200ms;
    o.MaxWait = 1s;
    o.Workers = 2;
    o.RootRecheck = 300ms;
    o.Hooks = backend_.get();
    o.Clock = &clock_;
    auto e = Engine::New(ctx_, *db_, {root_rec_}, std::move(o));
    ASSERT_TRUE(e) << e.error().Text();
    engine_ = std::move(*e);
    loop_.Engine = engine_.get();
    loop_.Source = backend_.get();
    loop_.Clock = &clock_;
    // Every step's delta, dirty or not (a root that fails its check is not dirty).
    loop_.AfterStep = [this](const Delta& d) {
      // Runs on the loop's thread. Empty deltas are dropped, and a full queue is reported as a
      // test failure.
      if (d != Delta{} && !steps_.TrySend(d)) ADD_FAILURE() << "too many steps";
    };
    // The thread's lambda takes no stop token, so the jthread cannot end Run by itself; stop() has
    // to call cancel_ before it joins.
    auto [ctx, cancel] = base::WithCancel(ctx_);
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx] { (void)loop_.Run(ctx); });
    // The first step scans the root in full.
    collect([](const Delta& d) { return !d.Scanned.empty(); });
  }

  // Merges step deltas until `done` holds for the merged delta, and returns it.
  Delta collect(const std::function<bool(const Delta&)>& done) {
    // Each call starts from an empty delta and tests `done` before it receives anything. A
    // predicate that holds for an empty delta would return at once without waiting, and what one
    // call consumed the next does not see.
    Delta all;
    // One deadline covers the whole wait, not each single receive.
    auto [ctx, cancel] = base::WithTimeout(ctx_, 60s, clock_);
    while (!done(all)) {
      auto d = steps_.Recv(ctx);
      // Either the receive failed, as on time-out, or the channel was closed. The failure is not
      // fatal and the partial delta is returned, so callers check sizes before they index into it.
      if (!d || !*d) {
        ADD_FAILURE() << "the expected changes never arrived; so far: "
                      << base::DumpJSON(base::Json(all), 2);
        break;
      }
      merge(all, **d);
    }
    return all;
  }

  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  std::string write(std::string_view rel, std::string_view content) {
    return tmp_.Write("root/" + std::string(rel), content);
  }
  // True only for a row that exists and is not marked missing; a failed query and an absent row
  // both give false.
  bool live(std::string_view rel) {
    auto r = db_->GetFile(ctx_, root_rec_.ID, rel);
    return r && *r && !(*r)->MissingSinceNs;
  }

  // Members are destroyed in reverse order, so the thread goes first, then the loop and the
  // engine, and only later the clock, backend and database they use.
  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  std::unique_ptr<index::DB> db_;
  std::string root_;
  index::Root root_rec_;
  std::unique_ptr<Backend> backend_;
  base::RealClock clock_;
  std::unique_ptr<Engine> engine_;
  Loop loop_;
  base::Chan<Delta> steps_{10000};
  base::CancelFunc cancel_;
  std::jthread thread_;
};

TEST_F(WatchTest, CreateModifyRenameDelete) {
  start();
  // Written before a.txt, so that if these folders were not skipped, their files could show up in
  // the exact match on Entered below.
  write("node_modules/lib/index.js", "ignored");
  write(".git/HEAD", "ignored");
  write("a.txt", "hello");
  Delta created = collect([](const Delta& d) { return !d.Entered.empty(); });
  EXPECT_THAT(
      created.Entered,
      ElementsAre(Change{root_, "a.txt",
                         "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", 5}));

  write("a.txt", "hello, world");
  Delta modified = collect([](const Delta& d) { return !d.Changed.empty(); });
  ASSERT_EQ(modified.Changed.size(), 1u);
  EXPECT_EQ(modified.Changed[0].Size, 12);

  // The rename must arrive as one From/To pair. Left is checked too, because a leave plus an enter
  // would also describe the change.
  fs::rename(path("a.txt"), path("b.txt"));
  Delta renamed = collect([](const Delta& d) { return !d.Moved.empty(); });
  ASSERT_EQ(renamed.Moved.size(), 1u);
  EXPECT_EQ(renamed.Moved[0].From, "a.txt");
  EXPECT_EQ(renamed.Moved[0].To, "b.txt");
  EXPECT_THAT(renamed.Left, IsEmpty());

  fs::remove(path("b.txt"));
  Delta deleted = collect([](const Delta& d) { return !d.Left.empty(); });
  ASSERT_EQ(deleted.Left.size(), 1u);
  EXPECT_EQ(deleted.Left[0].RelPath, "b.txt");
  EXPECT_FALSE(live("b.txt"));
  // A failed query gives -1, which cannot pass for the expected 0.
  EXPECT_EQ(db_->LiveCount(ctx_, root_rec_.ID).value_or(-1), 0);  // nothing from skipped dirs
}

// The album is renamed as a whole, so no file in it is created or deleted singly and the watcher
// has to find the contents itself.
TEST_F(WatchTest, DirectoryMovedInAndOut) {
  const std::string outside = tmp_.Sub("outside/album");
  std::vector<std::string> rels;
  for (int i = 0; i < 12; ++i) {
    // Spreads 12 files over three folders: i = 7 gives album/1/img7.jpg.
    tmp_.Write(fmt::format("outside/album/{}/img{}.jpg", i % 3, i), fmt::format("img {}", i));
    rels.push_back(fmt::format("album/{}/img{}.jpg", i % 3, i));
  }
  write("keep.txt", "keeps the root from looking unmounted once the album leaves");
  start();
  fs::rename(outside, path("album"));
  // The files may be spread over several steps, so this waits for the number; the unordered match
  // then rejects any extra or repeated path.
  Delta in = collect([](const Delta& d) { return d.Entered.size() >= 12; });
  std::vector<std::string> entered;
  for (const auto& c : in.Entered) entered.push_back(c.RelPath);
  EXPECT_THAT(entered, UnorderedElementsAreArray(rels));

  // The moved-in directory is watched: a change inside it is seen.
  write("album/1/late.jpg", "late");
  collect([](const Delta& d) { return !d.Entered.empty(); });

  fs::rename(path("album"), tmp_.Sub("outside/gone"));
  // The 12 moved-in files plus late.jpg make 13; keep.txt is the one row left live.
  Delta out = collect([](const Delta& d) { return d.Left.size() >= 13; });
  EXPECT_EQ(out.Left.size(), 13u);
  EXPECT_EQ(db_->LiveCount(ctx_, root_rec_.ID).value_or(-1), 1);
}

TEST_F(WatchTest, NoFileIsLostToTheRaceBetweenMkdirAndItsWatch) {
  start();
  std::vector<std::string> rels;
  for (int t = 0; t < 5; ++t) {
    fs::create_directories(path(fmt::format("t{}/a/b/c", t)));
    // The deepest folder is listed twice, so each t gets four files and the test 20. Numbering by
    // rels.size() keeps names unique (t1 starts with t1/a/f4.txt), and each file holds its own
    // path, so no two have equal content.
    for (auto dir : {"a", "a/b", "a/b/c", "a/b/c"}) {
      std::string rel = fmt::format("t{}/{}/f{}.txt", t, dir, rels.size());
      write(rel, rel);
      rels.push_back(rel);
    }
  }
  Delta d = collect([&](const Delta& d) { return d.Entered.size() >= rels.size(); });
  std::vector<std::string> entered;
  for (const auto& c : d.Entered) entered.push_back(c.RelPath);
  EXPECT_THAT(entered, UnorderedElementsAreArray(rels));
}

TEST_F(WatchTest, PartialCoverageStillCatchesChangesInTheWatchedPart) {
  // Seven folders with the root: root, a, a/x, a/y, b, b/x and c. A budget of 3 leaves 7 - 3 = 4
  // unwatched.
  for (auto dir : {"a/x", "a/y", "b/x", "c"}) fs::create_directories(path(dir));
  start(3);
  Coverage c = backend_->Coverage();
  EXPECT_EQ(c.Mode, "partial");
  EXPECT_EQ(c.WatchedDirs, 3);
  EXPECT_EQ(c.TotalDirs, 7);
  EXPECT_EQ(c.Budget, 3);
  // The order matters here: c, one level down, comes before the folders two levels down. The root,
  // a and b hold the three watches.
  EXPECT_THAT(c.Unwatched, ElementsAre(path("c"), path("a/x"), path("a/y"), path("b/x")));
  EXPECT_EQ(c.UnwatchedCount, 4);

  // Lies directly in b, one of the watched folders.
  write("b/new.txt", "hello");
  Delta d = collect([](const Delta& d) { return !d.Entered.empty(); });
  EXPECT_EQ(d.Entered[0].RelPath, "b/new.txt");
}

TEST_F(WatchTest, VanishedRootNeverMarksItsFilesMissing) {
  write("a.jpg", "alpha");
  write("sub/b.jpg", "hello");
  start();
  // Removes the root itself with its content, which must read as a lost root and not as two
  // deleted files.
  fs::remove_all(root_);
  Delta d = collect([](const Delta& d) { return !d.Aborted.empty(); });
  ASSERT_EQ(d.Aborted.size(), 1u);
  EXPECT_EQ(d.Aborted[0].Root, root_);
  EXPECT_THAT(d.Left, IsEmpty());
  // Both rows stay live although neither file is on disk any more.
  EXPECT_EQ(db_->LiveCount(ctx_, root_rec_.ID).value_or(-1), 2);
  stop();
  EXPECT_THAT(engine_->RootHealth(), ::testing::SizeIs(1));
}

// A root swapped for another folder by two renames is watched again: a file created in the
// new folder later is committed.
TEST_F(WatchTest, RootSwappedByTwoRenamesIsWatchedAgain) {
  write("old.jpg", "alpha");
  start();
  tmp_.Write("root.new/album/new.jpg", "hello");
  // An inotify watch follows the folder, not its path, so the old watches go along to root.old and
  // the new folder at root_ starts with none.
  fs::rename(root_, tmp_.Sub("root.old"));
  fs::rename(tmp_.Sub("root.new"), root_);
  Delta swapped = collect([](const Delta& d) { return !d.Scanned.empty(); });
  ASSERT_EQ(swapped.Scanned.size(), 1u);
  // The one missing file is old.jpg, which left with the old folder.
  EXPECT_EQ(swapped.Scanned[0].MarkedMissing, 1);
  EXPECT_TRUE(live("album/new.jpg"));
  EXPECT_EQ(backend_->Coverage().Mode, "full");

  // Only a watch inside the new folder's album can report this; the count of 2 below is the root
  // and album.
  write("album/later.jpg", "later");
  Delta d = collect([](const Delta& d) { return !d.Entered.empty(); });
  ASSERT_EQ(d.Entered.size(), 1u);
  EXPECT_EQ(d.Entered[0].RelPath, "album/later.jpg");
  Coverage c = backend_->Coverage();
  EXPECT_EQ(c.Mode, "full");
  EXPECT_EQ(c.WatchedDirs, 2);
}

// Deleted, the root is not watched (and Coverage says so); re-created with content, it is
// watched again and later changes are committed.
TEST_F(WatchTest, RootDeletedAndRecreatedIsWatchedAgain) {
  write("a.jpg", "alpha");
  start();
  fs::remove_all(root_);
  collect([](const Delta& d) { return !d.Aborted.empty(); });
  Coverage gone = backend_->Coverage();
  EXPECT_EQ(gone.Mode, "partial");
  EXPECT_THAT(gone.Unwatched, ElementsAre(root_));

  write("a.jpg", "alpha");
  write("sub/b.jpg", "hello");
  // Recovery and the scan may come in different steps, so both are awaited in the merged delta.
  Delta back = collect([](const Delta& d) { return !d.Recovered.empty() && !d.Scanned.empty(); });
  ASSERT_EQ(back.Scanned.size(), 1u);
  // a.jpg stayed live in the index while the root was gone and is back under the same name, so the
  // scan has nothing to mark.
  EXPECT_EQ(back.Scanned[0].MarkedMissing, 0);
  EXPECT_EQ(backend_->Coverage().Mode, "full");

  write("sub/c.jpg", "later");
  Delta d = collect([](const Delta& d) { return !d.Entered.empty(); });
  ASSERT_EQ(d.Entered.size(), 1u);
  EXPECT_EQ(d.Entered[0].RelPath, "sub/c.jpg");
  Coverage c = backend_->Coverage();
  EXPECT_EQ(c.Mode, "full");
  EXPECT_EQ(c.WatchedDirs, 2);
}

// A volume below the root unmounted while the watcher runs: nothing below it is marked
// missing; mounted again: nothing on it is read again, and it is watched again.
TEST_F(WatchTest, VolumeBelowTheRootUnmountedAndMountedAgain) {
  fs::create_directories(tmp_.Sub("store"));
  // The volume stays reachable at store, outside the root, while it is mounted and unmounted at
  // nas below the root. What is written under store shows up under nas.
  testing::Volume vol(tmp_.Sub("store"));
  if (!vol.Error().empty()) GTEST_SKIP() << "cannot mount a volume here: " << vol.Error();
  tmp_.Write("store/a.jpg", "alpha");
  tmp_.Write("store/sub/b.jpg", "hello");
  write("keep.txt", "keeps the root from looking unmounted");
  fs::create_directories(path("nas"));
  ASSERT_EQ(vol.MountAt(path("nas")), "");
  // Sets every file's modification time back an hour, so none looks freshly written to the first
  // scan.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_regular_file()) fs::last_write_time(e.path(), fs::last_write_time(e.path()) - 1h);
  }
  start();
  // Shows that the volume's files were indexed; without that, the checks after the unmount would
  // prove nothing.
  ASSERT_TRUE(live("nas/sub/b.jpg"));

  ASSERT_EQ(vol.UnmountFrom(path("nas")), "");
  // The empty folder left behind is touched, so the engine looks at it.
  fs::last_write_time(path("nas"), fs::file_time_type::clock::now());
  // Something else changes meanwhile, so the steps that would settle the volume's rows run.
  write("other.jpg", "other");
  Delta d = collect([](const Delta& d) { return !d.Entered.empty(); });
  // A second change forces another round of steps. Both rounds are merged, so the Left check
  // covers the whole time since the unmount.
  write("other2.jpg", "other2");
  merge(d, collect([](const Delta& d) { return !d.Entered.empty(); }));
  EXPECT_THAT(d.Left, IsEmpty());
  EXPECT_TRUE(live("nas/a.jpg"));
  EXPECT_TRUE(live("nas/sub/b.jpg"));

  ASSERT_EQ(vol.MountAt(path("nas")), "");
  // Written through store, yet expected as nas/sub/new.jpg, which shows that the remounted
  // volume's subfolder is covered again.
  tmp_.Write("store/sub/new.jpg", "new");
  Delta again = collect([](const Delta& d) { return !d.Entered.empty(); });
  // a.jpg and sub/b.jpg must not enter a second time: their rows were never marked missing.
  ASSERT_EQ(again.Entered.size(), 1u);
  EXPECT_EQ(again.Entered[0].RelPath, "nas/sub/new.jpg");
  EXPECT_THAT(again.Left, IsEmpty());
  stop();
  // Any renewed read of the volume's old files would push the count above 3.
  EXPECT_EQ(engine_->Hashes(), 3) << "other.jpg, other2.jpg and nas/sub/new.jpg only";
  EXPECT_THAT(engine_->RootHealth(), IsEmpty());
}

}  // namespace
}  // namespace mirevo::watch
