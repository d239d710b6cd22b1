// The inotify backend against real directories: which paths it reports, how it treats the
// roots themselves, its watch budget, lost events and shutdown.

#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/waitgroup.h"
#include "testing/temp_dir.h"
#include "watch/backend.h"
#include "watch/backend_inotify.h"

namespace mirevo::watch {
namespace {

const base::RealClock real_clock;  // the watchdogs' clock

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::int64_t readProcInt(const char* path) {
  std::ifstream f(path);
  std::int64_t n = 0;
  f >> n;
  return n;
}

void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

class InotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Sub("root");
    fs::create_directories(root_);
  }

  std::unique_ptr<Backend> open(int max_watches = 0) {
    return NewBackend(BackendOptions{.MaxWatches = max_watches, .Log = {}});
  }

  // Receives events until one satisfies `want`; fails the test when none comes in 20 s.
  template <typename Pred>
  std::optional<Event> waitFor(Backend& b, Pred want) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s, real_clock);
    for (;;) {
      auto ev = b.Events().Recv(ctx);
      if (!ev || !*ev) {
        ADD_FAILURE() << "expected event never came";
        return std::nullopt;
      }
      if (want(**ev)) return **ev;
    }
  }
  std::optional<Event> waitForPath(Backend& b, const std::string& path) {
    return waitFor(b, [&](const Event& e) { return e.Path == path; });
  }

  testing::TempDir tmp_;
  std::string root_;
};

TEST_F(InotifyTest, ReportsAbsolutePathsOfChangesAtAnyDepth) {
  fs::create_directories(root_ + "/a/b");
  auto b = open();
  ASSERT_TRUE(b->AddRoot(root_));
  tmp_.Write("root/a/b/deep.txt", "x");
  EXPECT_TRUE(waitForPath(*b, root_ + "/a/b/deep.txt"));
  tmp_.Write("root/top.txt", "x");
  auto ev = waitForPath(*b, root_ + "/top.txt");
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->Rescan);
  EXPECT_EQ(b->Coverage(),
            (Coverage{.Backend = "inotify",
                      .Mode = "full",
                      .WatchedDirs = 3,
                      .TotalDirs = 3,
                      .Limit = readProcInt("/proc/sys/fs/inotify/max_user_watches"),
                      .Budget = readProcInt("/proc/sys/fs/inotify/max_user_watches") / 2}));
}

TEST_F(InotifyTest, AddRootTwiceStartsOneSetOfWatches) {
  fs::create_directories(root_ + "/a");
  auto b = open();
  ASSERT_TRUE(b->AddRoot(root_));
  ASSERT_TRUE(b->AddRoot(root_));
  EXPECT_EQ(b->Coverage().WatchedDirs, 2);
}

TEST_F(InotifyTest, AddRootFailsWithTheSystemError) {
  auto b = open();
  auto missing = b->AddRoot(tmp_.Sub("nope"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), HasSubstr("No such file or directory"));
  auto file = b->AddRoot(tmp_.Write("file.txt", "x"));
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().Text(), HasSubstr("Not a directory"));
}

TEST_F(InotifyTest, SkippedDirectoriesAreNeverWatched) {
  fs::create_directories(root_ + "/node_modules/pkg");
  fs::create_directories(root_ + "/photos");
  auto b = open();
  ASSERT_TRUE(b->AddRoot(root_));
  EXPECT_EQ(b->Coverage().WatchedDirs, 2);
  // Created later, too.
  fs::create_directories(root_ + "/photos/.git/objects");
  tmp_.Write("root/photos/marker.txt", "x");
  ASSERT_TRUE(waitForPath(*b, root_ + "/photos/marker.txt"));
  EXPECT_EQ(b->Coverage().WatchedDirs, 2);
}

TEST_F(InotifyTest, NewDirectoriesAreWatchedAtOnce) {
  auto b = open();
  ASSERT_TRUE(b->AddRoot(root_));
  fs::create_directories(root_ + "/x/y/z");
  ASSERT_TRUE(waitForPath(*b, root_ + "/x"));
  b->AddTree(root_ + "/x");  // what the engine does when it sees the directory
  tmp_.Write("root/x/y/z/f.txt", "x");
  EXPECT_TRUE(waitForPath(*b, root_ + "/x/y/z/f.txt"));
  EXPECT_EQ(b->Coverage().WatchedDirs, 4);
}

TEST_F(InotifyTest, RenamedDirectoryReportsItsNewPaths) {
  fs::create_directories(root_ + "/old/sub");
  fs::create_directories(root_ + "/old-copy");  // sorts between "old" and "old/sub"
  auto b = open();
  ASSERT_TRUE(b->AddRoot(root_));
  fs::rename(root_ + "/old", root_ + "/new");
  ASSERT_TRUE(waitForPath(*b, root_ + "/new"));
  tmp_.Write("root/new/sub/f.txt", "x");
  EXPECT_TRUE(waitForPath(*b, root_ + "/new/sub/f.txt"));
  EXPECT_EQ(b->Coverage().WatchedDirs, 4);
}

TEST_F(InotifyTest, DirectoryMovedOutOfTheRootLosesItsWatches) {
  fs::create_directories(root_ + "/album/2024");
  fs::create_directories(root_ + "/album-2");  // sorts between "album" and "album/2024"
  auto b = open();
  ASSERT_TRUE(b->AddRoot(root_));
  ASSERT_EQ(b->Coverage().WatchedDirs, 4);
  fs::rename(root_ + "/album", tmp_.Sub("album"));
  ASSERT_TRUE(waitForPath(*b, root_ + "/album"));
  EXPECT_EQ(b->Coverage().WatchedDirs, 2);
}

TEST_F(InotifyTest, BudgetCoversShallowDirectoriesFirst) {
  // root, a, b, c; below them x and y each: 10 directories, 3 watches.
  for (auto top : {"a", "b", "c"}) {
    for (auto sub : {"x", "y"}) fs::create_directories(root_ + "/" + top + "/" + sub);
  }
  auto b = open(3);
  ASSERT_TRUE(b->AddRoot(root_));
  Coverage c = b->Coverage();
  EXPECT_EQ(c.Backend, "inotify");
  EXPECT_EQ(c.Mode, "partial");
  EXPECT_EQ(c.WatchedDirs, 3);
  EXPECT_EQ(c.TotalDirs, 10);
  EXPECT_EQ(c.Budget, 3);
  EXPECT_EQ(c.Limit, readProcInt("/proc/sys/fs/inotify/max_user_watches"));
  EXPECT_THAT(c.Unwatched, ElementsAre(root_ + "/c", root_ + "/a/x", root_ + "/a/y", root_ + "/b/x",
                                       root_ + "/b/y"));
  EXPECT_EQ(c.UnwatchedCount, 5);
  EXPECT_THAT(c.Reason, HasSubstr("fs.inotify.max_user_watches"));
  EXPECT_THAT(c.Reason, HasSubstr("--max-watches"));

  tmp_.Write("root/b/seen.txt", "x");
  EXPECT_TRUE(waitForPath(*b, root_ + "/b/seen.txt"));
}

TEST_F(InotifyTest, UnwatchedListIsShortened) {
  for (int i = 0; i < 30; ++i) fs::create_directories(fmt::format("{}/d{:02}", root_, i));
  auto b = open(1);
  ASSERT_TRUE(b->AddRoot(root_));
  Coverage c = b->Coverage();
  EXPECT_EQ(c.Unwatched.size(), 20u);
  EXPECT_EQ(c.Unwatched.front(), root_ + "/d00");
  EXPECT_EQ(c.UnwatchedCount, 30);
  EXPECT_EQ(c.TotalDirs, 31);
}

TEST_F(InotifyTest, DeletedOrMovedRootBecomesARootEvent) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved" : "deleted");
    fs::create_directories(root_ + "/sub");
    auto b = open();
    ASSERT_TRUE(b->AddRoot(root_));
    if (move) {
      fs::rename(root_, tmp_.Sub("elsewhere"));
    } else {
      fs::remove_all(root_);
    }
    auto ev = waitForPath(*b, root_);
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->Rescan);
    Coverage c = b->Coverage();
    EXPECT_EQ(c.WatchedDirs, 0);
    EXPECT_EQ(c.Mode, "partial");
    EXPECT_THAT(c.Unwatched, ElementsAre(root_));
    EXPECT_THAT(c.Reason, HasSubstr("not watching " + root_));
    // Watching it again once it is back starts afresh.
    fs::create_directories(root_);
    ASSERT_TRUE(b->AddRoot(root_));
    EXPECT_EQ(b->Coverage().WatchedDirs, 1);
    EXPECT_EQ(b->Coverage().Mode, "full");
    fs::remove_all(tmp_.Sub("elsewhere"));
    fs::remove_all(root_);
  }
}

// A root swapped for another directory (two renames, or a restore from a backup) is watched
// again by AddRoot even before the backend has seen the old one go; the same directory still
// watched is left as it is.
TEST_F(InotifyTest, AddRootWatchesAReplacedRootAfresh) {
  fs::create_directories(root_ + "/a");
  auto b = open();
  ASSERT_TRUE(b->AddRoot(root_));
  ASSERT_TRUE(b->AddRoot(root_));
  EXPECT_EQ(b->Coverage().WatchedDirs, 2);
  fs::rename(root_, tmp_.Sub("root.old"));
  fs::create_directories(tmp_.Sub("root.new/b/c"));
  fs::rename(tmp_.Sub("root.new"), root_);
  ASSERT_TRUE(b->AddRoot(root_));
  tmp_.Write("root/b/c/new.txt", "x");
  EXPECT_TRUE(waitForPath(*b, root_ + "/b/c/new.txt"));
  Coverage c = b->Coverage();
  EXPECT_EQ(c.Mode, "full");
  EXPECT_EQ(c.WatchedDirs, 3);
}

// A failing read of the inotify queue takes every watch with it: the backend starts again,
// watches every root and asks for each to be rescanned.
TEST_F(InotifyTest, FailedReadWatchesEveryRootAgain) {
  const std::string other = tmp_.Sub("other");
  fs::create_directories(other + "/deep");
  std::atomic<int> reads{0};
  auto b = newInotifyBackend(BackendOptions{},
                             inotifySeams{.read_error = [&] { return reads++ == 0 ? EIO : 0; }});
  ASSERT_TRUE(b->AddRoot(root_));
  ASSERT_TRUE(b->AddRoot(other));
  touch(root_ + "/first.txt");
  std::set<std::string> rescanned;
  for (int i = 0; i < 2; ++i) {
    auto ev = waitFor(*b, [](const Event& e) { return e.Rescan; });
    ASSERT_TRUE(ev);
    rescanned.insert(ev->Path);
  }
  EXPECT_EQ(rescanned, (std::set<std::string>{root_, other}));
  touch(other + "/deep/later.txt");
  EXPECT_TRUE(waitForPath(*b, other + "/deep/later.txt"));
  EXPECT_EQ(b->Coverage().Mode, "full");
}

// A watched folder whose subfolders cannot be listed (the process ran short of open files) is
// not reported as fully covered: Coverage names it and the reason until it is walked again.
TEST_F(InotifyTest, AFolderThatCouldNotBeListedLeavesCoveragePartial) {
  fs::create_directories(root_ + "/a/x");
  fs::create_directories(root_ + "/b");
  std::atomic<bool> short_of_files{true};
  base::CaptureSink log;
  auto b = newInotifyBackend(BackendOptions{.Log = &log},
                             inotifySeams{.list_error = [&](const std::string& dir) {
                               return dir == root_ + "/a" && short_of_files.load() ? EMFILE : 0;
                             }});
  ASSERT_TRUE(b->AddRoot(root_));
  Coverage c = b->Coverage();
  EXPECT_EQ(c.Mode, "partial");
  EXPECT_EQ(c.WatchedDirs, 3);  // root, a, b; not a/x
  EXPECT_THAT(c.Unwatched, ElementsAre(root_ + "/a"));
  EXPECT_EQ(c.UnwatchedCount, 1);
  EXPECT_THAT(c.Reason, AllOf(HasSubstr("could not list " + root_ + "/a"),
                              HasSubstr("Too many open files"), HasSubstr("next rescan")));
  EXPECT_THAT(log.Lines(), ElementsAre(AllOf(HasSubstr("watching " + root_ + "/a: "),
                                             HasSubstr("Too many open files"))));
  // The folders it did list are watched.
  touch(root_ + "/b/seen.txt");
  EXPECT_TRUE(waitForPath(*b, root_ + "/b/seen.txt"));

  // Walked again once files are to be had: covered in full.
  short_of_files = false;
  b->AddTree(root_ + "/a");
  c = b->Coverage();
  EXPECT_EQ(c.Mode, "full");
  EXPECT_EQ(c.WatchedDirs, 4);
  touch(root_ + "/a/x/later.txt");
  EXPECT_TRUE(waitForPath(*b, root_ + "/a/x/later.txt"));
}

// When watching cannot start again, the event queue is closed so that the watch loop ends
// with an error instead of running on with nothing watched; the log says why.
TEST_F(InotifyTest, WatchingThatCannotRecoverEndsTheSource) {
  std::atomic<int> inits{0};
  base::CaptureSink log;
  auto b = newInotifyBackend(BackendOptions{.Log = &log},
                             inotifySeams{.read_error = [] { return EIO; },
                                          .init_error = [&] { return inits++ == 0 ? 0 : EMFILE; }});
  ASSERT_TRUE(b->AddRoot(root_));
  touch(root_ + "/x.txt");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s, real_clock);
  for (;;) {
    auto ev = b->Events().Recv(ctx);
    ASSERT_TRUE(ev) << "the queue was never closed";
    if (!*ev) break;  // closed
  }
  EXPECT_THAT(
      log.Lines(),
      ElementsAre(AllOf(StartsWith("watch: watching: "), EndsWith("; watching every root again")),
                  AllOf(StartsWith("watch: watching: inotify_init1: "), EndsWith("; giving up"))));
}

TEST_F(InotifyTest, KernelFileSystemsAreNeverWatched) {
  fs::create_directories(root_ + "/proc");
  fs::create_directories(root_ + "/photos");
  if (::mount("proc", (root_ + "/proc").c_str(), "proc", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount proc here (" << ::strerror(errno) << "); mounting needs root";
  }
  {
    auto b = open();
    ASSERT_TRUE(b->AddRoot(root_));
    Coverage c = b->Coverage();
    EXPECT_EQ(c.WatchedDirs, 2);
    EXPECT_EQ(c.Mode, "full");
    (void)b->Close();
  }
  ASSERT_EQ(::umount2((root_ + "/proc").c_str(), MNT_DETACH), 0);
}

TEST_F(InotifyTest, QueueOverflowBecomesARescanOfEveryRoot) {
  const std::int64_t queued = readProcInt("/proc/sys/fs/inotify/max_queued_events");
  if (queued <= 0 || queued > 200000) GTEST_SKIP() << "max_queued_events is " << queued;
  const std::string other = tmp_.Sub("other");
  fs::create_directories(other);
  auto b = open();
  ASSERT_TRUE(b->AddRoot(root_));
  ASSERT_TRUE(b->AddRoot(other));
  // Nobody reads the queue: the backend blocks on it, and the kernel's queue overflows.
  // Each file gives at least two events (created, closed).
  for (std::int64_t i = 0; i < queued + 4096; ++i) {
    touch(fmt::format("{}/f{}", root_, i));
  }
  auto rescan = [](const Event& e) { return e.Rescan; };
  auto first = waitFor(*b, rescan);
  auto second = waitFor(*b, rescan);
  ASSERT_TRUE(first && second);
  std::set<std::string> rescanned{first->Path, second->Path};
  EXPECT_EQ(rescanned, (std::set<std::string>{root_, other}));
}

TEST_F(InotifyTest, CloseReturnsWhileTheQueueIsFull) {
  auto b = open();
  ASSERT_TRUE(b->AddRoot(root_));
  for (std::size_t i = 0; i < 2 * kEventQueueSize; ++i) touch(fmt::format("{}/f{}", root_, i));
  // Let the reader fill the queue and block on it.
  for (int i = 0; i < 10000 && b->Events().Len() < kEventQueueSize; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(b->Events().Len(), kEventQueueSize);
  base::Signal closed;
  std::jthread closer([&] {
    (void)b->Close();
    closed.Fire();
  });
  EXPECT_TRUE(closed.WaitFor(real_clock, 30s)) << "Close waited for a consumer";
  EXPECT_FALSE(b->AddRoot(root_));
}

// The tree walks run without the table lock: Coverage answers while a big tree is being added,
// and what changes under a walk (directories vanishing, appearing, the root going) leaves the
// table as it would be after the change. The walk is paused from its hook, never by sleeping.
class InotifyWalkTest : public InotifyTest {
 protected:
  std::unique_ptr<Backend> openWithHook(std::function<void(const std::string&)> walking) {
    auto b = newInotifyBackend(BackendOptions{.MaxWatches = 0, .Log = &log_},
                               inotifySeams{.walking = std::move(walking)});
    backend_ = b.get();
    return b;
  }

  std::string log() const { return log_.Text(); }

  Backend* backend_ = nullptr;  // the backend the hook acts on
  base::CaptureSink log_;
};

TEST_F(InotifyWalkTest, CoverageAnswersWhileATreeIsBeingAdded) {
  for (int i = 0; i < 10; ++i) fs::create_directories(fmt::format("{}/d{}/sub", root_, i));
  std::future<Coverage> during;
  bool answered = false;
  auto b = openWithHook([&](const std::string& dir) {
    if (dir != root_ + "/d5" || during.valid()) return;
    during = std::async(std::launch::async, [&] { return backend_->Coverage(); });
    // A watchdog, not a timing check: behind a walk that holds the lock, the answer never
    // comes while the walk waits here.
    answered = during.wait_for(30s) == std::future_status::ready;
  });
  ASSERT_TRUE(b->AddRoot(root_));
  EXPECT_TRUE(answered) << "Coverage waited for the whole walk";
  ASSERT_TRUE(during.valid());
  const Coverage mid = during.get();
  EXPECT_EQ(mid.WatchedDirs, 6) << "the root and d0..d4, so far";
  EXPECT_EQ(b->Coverage().WatchedDirs, 21);
  EXPECT_EQ(b->Coverage().Mode, "full");
}

TEST_F(InotifyWalkTest, DirectoriesVanishingOrAppearingDuringTheWalkEndUpAsOnDisk) {
  for (auto top : {"a", "b", "c"}) fs::create_directories(root_ + "/" + top + "/x");
  bool changed = false;
  auto b = openWithHook([&](const std::string& dir) {
    // By now a, b and c are watched and listed; a/x, b/x and c/x wait in the queue.
    if (dir != root_ + "/a/x" || changed) return;
    changed = true;
    fs::remove(root_ + "/b/x");                // queued, gone before its turn
    fs::create_directories(root_ + "/a/x/y");  // below a directory not yet listed
    fs::create_directories(root_ + "/c/new");  // below one listed already: its event tells
  });
  ASSERT_TRUE(b->AddRoot(root_));
  ASSERT_TRUE(changed);
  ASSERT_TRUE(waitForPath(*b, root_ + "/c/new"));
  tmp_.Write("root/c/new/f.txt", "x");
  EXPECT_TRUE(waitForPath(*b, root_ + "/c/new/f.txt"));
  const Coverage c = b->Coverage();
  EXPECT_EQ(c.Mode, "full");
  // root, a, b, c, a/x, a/x/y, c/x, c/new
  EXPECT_EQ(c.WatchedDirs, 8);
  EXPECT_EQ(c.TotalDirs, 8);
  EXPECT_EQ(log(), "") << "a directory that vanished is not an error";
}

TEST_F(InotifyWalkTest, RootRemovedDuringTheWalkLeavesNoWatchesBehind) {
  for (auto top : {"a", "b"}) fs::create_directories(root_ + "/" + top + "/x");
  bool removed = false;
  auto b = openWithHook([&](const std::string& dir) {
    if (dir != root_ + "/b" || removed) return;
    removed = true;
    fs::remove_all(root_);
    // Once the reader has dropped the root, a directory of the same name comes back: the walk
    // of the old root must not install watches for it.
    auto ev = waitForPath(*backend_, root_);
    EXPECT_TRUE(ev);
    fs::create_directories(root_ + "/b/x");
  });
  ASSERT_TRUE(b->AddRoot(root_));
  ASSERT_TRUE(removed);
  Coverage c = b->Coverage();
  EXPECT_EQ(c.WatchedDirs, 0);
  EXPECT_EQ(c.Mode, "partial");
  EXPECT_THAT(c.Unwatched, ElementsAre(root_));

  // What the engine does once it finds the root back: watched afresh, completely.
  ASSERT_TRUE(b->AddRoot(root_));
  c = b->Coverage();
  EXPECT_EQ(c.Mode, "full");
  EXPECT_EQ(c.WatchedDirs, 3);
}

}  // namespace
}  // namespace mirevo::watch
