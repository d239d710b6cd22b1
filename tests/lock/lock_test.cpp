#include "lock/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "lock/lock_internal.h"
#include "lock/platform.h"
#include "testing/temp_dir.h"

namespace mirevo::lock {
namespace {

namespace fs = std::filesystem;
using mirevo::testing::ReadFile;
using mirevo::testing::TempDir;
using ::testing::HasSubstr;

// A fake process table and clock: only the PIDs in `live` run, and the clock stands still
// (at the real time, which the files' times are compared with) until a test moves it.
struct Fixture : ::testing::Test {
  TempDir dir;
  std::set<std::int64_t> live{100};
  std::map<std::int64_t, std::chrono::system_clock::time_point> started;  // unknown when absent
  base::FakeClock clock{base::RealClock().Now()};

  Hooks hooks(std::int64_t pid = 100) {
    return Hooks{&clock, [this](std::int64_t p) { return live.contains(p); }, pid,
                 [this](std::int64_t p) -> std::optional<std::chrono::system_clock::time_point> {
                   auto it = started.find(p);
                   if (it == started.end()) return std::nullopt;
                   return it->second;
                 }};
  }
  std::string lockFile() const { return dir.Sub("runner.lock"); }
  std::string breakFile() const { return dir.Sub("runner.lock.break"); }
};

// A held lock deletes the lock file when it goes, so only Acquire may make one.
static_assert(!std::is_default_constructible_v<Lock>);
static_assert(!std::is_constructible_v<Lock, std::string, std::int64_t, std::string>);
static_assert(std::is_nothrow_move_constructible_v<Lock> && !std::is_copy_constructible_v<Lock>);

TEST_F(Fixture, AcquireWritesOwnerAndReleaseRemovesIt) {
  auto l = Acquire(dir.path().string(), "scan", hooks());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(ReadFile(lockFile()), "100 scan\n");

  auto h = Holder(dir.path().string(), hooks());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pid, 100);
  EXPECT_EQ(h->command, "scan");
  EXPECT_TRUE(h->alive);

  ASSERT_TRUE(l->Release());
  EXPECT_FALSE(fs::exists(lockFile()));
  EXPECT_TRUE(l->Release());  // a second release does nothing
}

TEST_F(Fixture, LiveHolderGivesLockedError) {
  dir.Write("runner.lock", "100 watch\n");
  auto l = Acquire(dir.path().string(), "scan", hooks(200));
  ASSERT_FALSE(l);
  const auto* le = l.error().As<LockedError>();
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->PID, 100);
  EXPECT_EQ(le->Command, "watch");
  EXPECT_EQ(le->Path, lockFile());
  // Trying again cannot help until the other instance stops.
  ASSERT_NE(l.error().As<base::Retry>(), nullptr);
  EXPECT_EQ(*l.error().As<base::Retry>(), base::Retry::after_fix);
  EXPECT_EQ(l.error().Text(),
            "another mirevo-runner is using this index (watch, pid 100); stop it "
            "first (lock file: " +
                lockFile() + ")");
  EXPECT_EQ(ReadFile(lockFile()), "100 watch\n");
}

TEST_F(Fixture, StaleLocksAreReplaced) {
  for (std::string_view stale :
       {"12 watch\n", "garbage", "0 scan\n", "-3 scan", "", "1 2 3", "100x scan"}) {
    dir.Write("runner.lock", stale);
    auto l = Acquire(dir.path().string(), "scan", hooks(200));
    ASSERT_TRUE(l) << stale << ": " << l.error().Text();
    EXPECT_EQ(ReadFile(lockFile()), "200 scan\n") << stale;
    EXPECT_FALSE(fs::exists(breakFile())) << stale;
    ASSERT_TRUE(l->Release());
  }
}

TEST_F(Fixture, RecentBreakFileRefusesAndAbandonedOneIsCleared) {
  dir.Write("runner.lock", "12 watch\n");
  dir.Write("runner.lock.break", "");
  const auto made = std::chrono::file_clock::to_sys(fs::last_write_time(breakFile()));

  clock.Set(std::chrono::time_point_cast<base::Clock::Duration>(made) + std::chrono::seconds(5));
  auto l = Acquire(dir.path().string(), "scan", hooks(200));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "another process is recovering lock file " + lockFile());
  EXPECT_EQ(ReadFile(lockFile()), "12 watch\n");
  EXPECT_TRUE(fs::exists(breakFile()));

  clock.Set(std::chrono::time_point_cast<base::Clock::Duration>(made) + std::chrono::seconds(11));
  l = Acquire(dir.path().string(), "scan", hooks(200));
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(ReadFile(lockFile()), "200 scan\n");
  EXPECT_FALSE(fs::exists(breakFile()));
}

// Between reading a stale lock and breaking it, another process breaks it and takes the
// lock: the new owner's file must survive, and we must see them as the holder.
TEST_F(Fixture, LockRetakenWhileBreakingIsLeftAlone) {
  dir.Write("runner.lock", "12 watch\n");
  Hooks h = hooks(200);
  h.alive = [&](std::int64_t pid) {
    if (pid == 12) dir.Write("runner.lock", "300 sync\n");
    return pid == 300;
  };
  auto l = Acquire(dir.path().string(), "scan", h);
  ASSERT_FALSE(l);
  ASSERT_NE(l.error().As<LockedError>(), nullptr) << l.error().Text();
  EXPECT_EQ(l.error().As<LockedError>()->PID, 300);
  EXPECT_EQ(ReadFile(lockFile()), "300 sync\n");
  EXPECT_FALSE(fs::exists(breakFile()));
}

TEST_F(Fixture, ReleaseNeverDeletesAnotherOwnersFile) {
  for (std::string_view other : {"300 watch\n", "garbled"}) {
    auto l = Acquire(dir.path().string(), "scan", hooks());
    ASSERT_TRUE(l);
    dir.Write("runner.lock", other);  // broken and retaken by another process
    EXPECT_TRUE(l->Release());
    EXPECT_EQ(ReadFile(lockFile()), other);
    fs::remove(lockFile());
  }
}

TEST_F(Fixture, ReleaseAfterDeletionAndOnDestruction) {
  {
    auto l = Acquire(dir.path().string(), "scan", hooks());
    ASSERT_TRUE(l);
    fs::remove(lockFile());
    EXPECT_TRUE(l->Release());
  }
  {
    auto l = Acquire(dir.path().string(), "scan", hooks());
    ASSERT_TRUE(l);
    Lock moved = std::move(*l);
    EXPECT_TRUE(fs::exists(lockFile()));
  }
  EXPECT_FALSE(fs::exists(lockFile()));
}

TEST_F(Fixture, HolderWithoutOrWithGarbledFile) {
  auto h = Holder(dir.path().string(), hooks());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pid, 0);
  EXPECT_EQ(h->command, "");
  EXPECT_FALSE(h->alive);

  dir.Write("runner.lock", "just-one-word");
  h = Holder(dir.path().string(), hooks());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pid, 0);

  dir.Write("runner.lock", "12 watch\n");
  h = Holder(dir.path().string(), hooks());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pid, 12);
  EXPECT_EQ(h->command, "watch");
  EXPECT_FALSE(h->alive);
}

// The lock file is read without following a link and without waiting: something other than a
// small regular file in its place is an error for readers and takers alike, never a hang (a
// FIFO blocks the open, /dev/zero never ends) nor a link followed elsewhere.
TEST_F(Fixture, ALockThatIsNotARegularFileIsAnErrorNotAHang) {
  dir.Write("owner", "100 watch\n");
  const std::vector<std::pair<std::string, std::function<int()>>> cases = {
      {"fifo", [&] { return ::mkfifo(lockFile().c_str(), 0600); }},
      {"link to /dev/zero", [&] { return ::symlink("/dev/zero", lockFile().c_str()); }},
      {"link to a lock file",
       [&] { return ::symlink(dir.Sub("owner").c_str(), lockFile().c_str()); }},
      {"directory", [&] { return ::mkdir(lockFile().c_str(), 0700); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(lockFile());
    ASSERT_EQ(make(), 0) << std::strerror(errno);
    auto h = Holder(dir.path().string(), hooks());
    ASSERT_FALSE(h);
    EXPECT_THAT(h.error().Text(), HasSubstr("is not a regular file; remove it"));
    auto l = Acquire(dir.path().string(), "scan", hooks(200));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().As<LockedError>(), nullptr) << l.error().Text();
    EXPECT_THAT(l.error().Text(), HasSubstr("is not a regular file; remove it"));
    EXPECT_FALSE(Holder(dir.path().string(), hooks()));
  }
  fs::remove_all(lockFile());

  // An overlong regular file is read only in part, and reads as garbled.
  dir.Write("runner.lock", "12 watch\n" + std::string(1 << 20, 'x'));
  auto h = Holder(dir.path().string(), hooks());
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->pid, 0);
}

// After a restart the lock file can name the very PID this process now has. That PID is a live
// holder only while this process really holds the lock (desktop mode runs watch in-process).
TEST_F(Fixture, OurOwnPidHoldsOnlyWhileWeHoldTheLock) {
  dir.Write("runner.lock", "100 watch\n");
  auto h = Holder(dir.path().string(), hooks());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pid, 100);
  EXPECT_FALSE(h->alive);

  auto l = Acquire(dir.path().string(), "scan", hooks());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(ReadFile(lockFile()), "100 scan\n");
  h = Holder(dir.path().string(), hooks());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->alive);
  auto again =
      Acquire(dir.path().string() + "/.", "watch", hooks());  // same directory, other spelling
  ASSERT_FALSE(again);
  ASSERT_NE(again.error().As<LockedError>(), nullptr) << again.error().Text();
  EXPECT_EQ(again.error().As<LockedError>()->PID, 100);

  // Moving the lock keeps it held; releasing it forgets it.
  Lock moved = std::move(*l);
  EXPECT_FALSE(Acquire(dir.path().string(), "watch", hooks()));
  ASSERT_TRUE(moved.Release());
  dir.Write("runner.lock", "100 watch\n");
  h = Holder(dir.path().string(), hooks());
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->alive);
  auto retaken = Acquire(dir.path().string(), "scan", hooks());
  ASSERT_TRUE(retaken) << retaken.error().Text();
}

TEST(OwnPid, RealLockNamingThisProcessIsBroken) {
  TempDir dir;
  dir.Write("runner.lock", std::to_string(::getpid()) + " watch\n");
  auto l = Acquire(dir.path().string(), "scan", base::RealClock());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(ReadFile(dir.Sub("runner.lock")), std::to_string(::getpid()) + " scan\n");
}

// A live process that started after the lock file was written cannot have written it: its PID
// was reused (after a reboot, PID 12 can be a kernel thread). A few seconds of slack cover
// coarse file times and clock ticks.
TEST_F(Fixture, LiveProcessStartedAfterTheLockWasWrittenIsNotItsOwner) {
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Case {
    std::optional<std::chrono::system_clock::duration> started;  // relative to the lock's time
    bool owner;
  } cases[] = {
      {-hours(1), true},    {seconds(0), true},   {seconds(3), true},
      {std::nullopt, true}, {seconds(30), false}, {hours(24 * 40), false},
  };
  live = {12};
  for (const auto& c : cases) {
    const std::string label = c.started ? std::to_string(c.started->count()) : "unknown";
    dir.Write("runner.lock", "12 watch\n");
    const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(lockFile()));
    started.clear();
    if (c.started)
      started[12] =
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(written) + *c.started;

    auto h = Holder(dir.path().string(), hooks(200));
    ASSERT_TRUE(h) << label;
    EXPECT_EQ(h->alive, c.owner) << label;
    auto l = Acquire(dir.path().string(), "scan", hooks(200));
    if (c.owner) {
      ASSERT_FALSE(l) << label;
      EXPECT_NE(l.error().As<LockedError>(), nullptr) << label << ": " << l.error().Text();
      EXPECT_EQ(ReadFile(lockFile()), "12 watch\n") << label;
    } else {
      ASSERT_TRUE(l) << label << ": " << l.error().Text();
      EXPECT_EQ(ReadFile(lockFile()), "200 scan\n") << label;
      ASSERT_TRUE(l->Release());
    }
  }
}

// The same with real processes: a child that is alive, named in a lock written an hour before
// it started, does not hold that lock; named in a lock written after it started, it does.
TEST(ReusedPid, RealProcessStartedAfterTheLock) {
  TempDir dir;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const base::RealClock real;
  const auto before = real.Now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(gate[1]);
    char c;
    while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(gate[0]);
  struct Reap {
    int fd;
    pid_t pid;
    ~Reap() {
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{gate[1], child};
  const auto after = real.Now();

  auto start = processStartTime(child);
  ASSERT_TRUE(start.has_value());
  EXPECT_GE(*start, before - std::chrono::seconds(1));
  EXPECT_LE(*start, after + std::chrono::seconds(1));
  EXPECT_FALSE(processStartTime(-1).has_value());

  const std::string lock = dir.Write("runner.lock", std::to_string(child) + " watch\n");
  auto l = Acquire(dir.path().string(), "scan", base::RealClock());
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().As<LockedError>(), nullptr) << l.error().Text();

  fs::last_write_time(lock, fs::last_write_time(lock) - std::chrono::hours(1));
  auto h = Holder(dir.path().string());
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->alive);
  l = Acquire(dir.path().string(), "scan", base::RealClock());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(ReadFile(lock), std::to_string(::getpid()) + " scan\n");
}

TEST_F(Fixture, CommandMustBeOneWord) {
  for (std::string_view bad : {"", "two words", "tab\tx"}) {
    auto l = Acquire(dir.path().string(), bad, hooks());
    EXPECT_FALSE(l) << bad;
  }
  EXPECT_FALSE(fs::exists(lockFile()));
}

// Processes that take and release one lock over and over: at no time may two of them hold
// it. A lock file must never be seen before its owner is written into it, or a competitor
// reads it as garbled, breaks it, and takes a lock that is still held.
TEST(LockContention, NeverTwoOwnersAtOnce) {
  TempDir dir;
  const std::string data = dir.path().string();
  const std::string inside = dir.Sub("inside");
  constexpr int kProcs = 3;
  constexpr int kRounds = 3000;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      // Exit codes: 0 fine, 1 two owners at once, 2 an unexpected error.
      for (int i = 0; i < kRounds; ++i) {
        auto l = Acquire(data, "scan", base::RealClock());
        if (!l) {
          // A holder that comes and goes between our tries can use up both attempts.
          const std::string& text = l.error().Text();
          const bool expected = l.error().As<LockedError>() != nullptr ||
                                text.starts_with("another process is recovering") ||
                                text.starts_with("could not acquire lock at");
          if (!expected) {
            std::fprintf(stderr, "%s\n", l.error().Text().c_str());
            ::_exit(2);
          }
          continue;
        }
        const int fd = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) ::_exit(errno == EEXIST ? 1 : 2);
        ::close(fd);
        ::unlink(inside.c_str());
        if (!l->Release()) ::_exit(2);
      }
      ::_exit(0);
    }
    kids.push_back(kid);
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "two processes held the lock at once";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_FALSE(fs::exists(dir.Sub("runner.lock")));
}

TEST(LockErrors, UnwritableDataDirectoryIsAnError) {
  auto l = Acquire("/nonexistent-dir/for-lock", "scan", base::RealClock());
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().Text(), HasSubstr("No such file or directory"));
  EXPECT_EQ(l.error().As<LockedError>(), nullptr);
}

TEST(Parse, Cases) {
  struct Case {
    std::string_view in;
    std::int64_t pid;
    std::string_view command;
    std::string_view err;
  } cases[] = {
      {"42 watch\n", 42, "watch", ""},
      {"  42\t\tscan  \r\n", 42, "scan", ""},
      {"+7 sync", 7, "sync", ""},
      {"", 0, "", "invalid lock content"},
      {"42", 0, "", "invalid lock content"},
      {"42 watch extra", 0, "", "invalid lock content"},
      {"0 watch", 0, "", "invalid lock pid"},
      {"-1 watch", 0, "", "invalid lock pid"},
      {"4x watch", 0, "", "invalid lock pid"},
      {"99999999999999999999 watch", 0, "", "invalid lock pid"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->pid, c.pid);
      EXPECT_EQ(r->command, c.command);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(AliveTest, RealProcesses) {
  EXPECT_FALSE(Alive(0));
  EXPECT_FALSE(Alive(-5));
  EXPECT_TRUE(Alive(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(Alive(child));
}

TEST(AliveTest, WindowsRule) {
  using O = ProcessQuery::Open;
  EXPECT_TRUE(AliveFromQuery({O::access_denied, false, 0}));
  EXPECT_FALSE(AliveFromQuery({O::invalid_parameter, false, 0}));
  EXPECT_TRUE(AliveFromQuery({O::other_error, false, 0}));
  EXPECT_TRUE(AliveFromQuery({O::ok, true, 259}));
  EXPECT_FALSE(AliveFromQuery({O::ok, true, 0}));
  EXPECT_FALSE(AliveFromQuery({O::ok, false, 259}));
}

}  // namespace
}  // namespace mirevo::lock
