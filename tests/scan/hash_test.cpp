/*
 * Checks file hashing, root checks and small helpers of the scanner, mostly against real files in
 * temporary directories. A test records a file's state with SeenAt, may then alter the path, and
 * calls HashFile, which gives a digest only while the file still matches that record and otherwise
 * fails with ErrChanged. hashOpened starts from a file already open and reports its reads, so a
 * test can change the content midway. Recording must come before the change, or there is nothing
 * to detect.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scan/platform.h"
#include "scan/run_internal.h"
#include "scan/scan.h"
#include "scan_testing.h"
#include "testing/temp_dir.h"

namespace mirevo::scan {
namespace {

using mirevo::testing::TempDir;
using ::testing::HasSubstr;

TEST(HashFile, KnownDigestsWithAnyChunkSize) {
  TempDir dir;
  const std::string big(3 * 1000 + 17, 'a');
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"hello", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {big, "56657c48e5087922a4f0c8bdf58ba4bad24af9138cc02eda6dce0f96754887ed"},
  };
  // A 7-byte buffer cuts across SHA-256's 64-byte blocks, and the 3017-byte content fills it
  // exactly 431 times, so the end of the file falls on a buffer edge. The two larger sizes hold
  // every content whole.
  for (std::size_t chunk : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    std::vector<std::byte> buf(chunk);
    for (const auto& c : cases) {
      const std::string p = dir.Write("f", c.content);
      auto h = HashFile(p, SeenAt(p), buf);
      ASSERT_TRUE(h) << h.error().Text();
      EXPECT_EQ(*h, c.want) << "chunk " << chunk << " content " << c.content;
    }
  }
}

TEST(HashFile, ChunkSizeDoesNotChangeTheDigest) {
  TempDir dir;
  std::string content;
  // The bytes repeat only every 251 positions, which is no multiple of 13, so a chunk lost,
  // repeated or swapped in the small run would alter the digest.
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7 % 251);
  const std::string p = dir.Write("f", content);
  std::vector<std::byte> small(13), large(1 << 20);
  auto a = HashFile(p, SeenAt(p), small);
  auto b = HashFile(p, SeenAt(p), large);
  // An empty buffer is valid input and must still give the full digest.
  auto c = HashFile(p, SeenAt(p), {});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(a->size(), 64u);
}

TEST(HashFile, OpenErrorIsReturned) {
  std::vector<std::byte> buf(16);
  // The blank Seen does not matter, because the open fails before there is a file to compare with
  // it.
  auto h = HashFile("/nonexistent/file", Seen{}, buf);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "open /nonexistent/file: No such file or directory");
  EXPECT_TRUE(base::IsNotExist(h.error()));
}

// Whatever stands at the path when it is opened is read only if it is the regular file that
// was seen; nothing else is read, and nothing blocks.
TEST(HashFile, ReadsOnlyTheRegularFileThatWasSeen) {
  TempDir dir;
  const std::string p = dir.Write("a.jpg", "hello");
  const Seen seen = SeenAt(p);
  dir.Write("other.jpg", "HELLO");
  struct Case {
    std::string name;
    // Runs between recording the state and calling HashFile, the gap in which a real scan could
    // find the path replaced.
    std::function<void()> swap;
  } cases[] = {
      {"unchanged", [] {}},
      {"pipe",
       [&] {
         // A plain blocking open of a pipe for reading waits for a writer, and none ever comes
         // here.
         std::filesystem::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"link",
       [&] {
         // The target is a regular file of the same length, so following the link would not be
         // exposed by type or size.
         std::filesystem::remove(p);
         std::filesystem::create_symlink(dir.Sub("other.jpg"), p);
       }},
      {"directory",
       [&] {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       }},
      {"other file, same size and time",
       [&] {
         // Size and modification time both agree with the record, so the file's identity has to
         // give it away. The rename puts a different inode at the path.
         const std::string o = dir.Write("o", "HELLO");
         SetMtimeNs(o, seen.mtime_ns);
         std::filesystem::rename(o, p);
       }},
      {"same file, grown", [&] { dir.Write("a.jpg", "hello!"); }},
  };
  std::vector<std::byte> buf(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a pipe, a link or a directory here. Writing without removing
    // it could block, overwrite other.jpg or fail.
    std::filesystem::remove_all(p);
    dir.Write("a.jpg", "hello");
    // Each round starts from the same time as the outer record. The case that copies seen.mtime_ns
    // relies on this to match the fresh record below.
    SetMtimeNs(p, seen.mtime_ns);
    const Seen now = SeenAt(p);
    c.swap();
    auto h = HashFile(p, now, buf);
    if (c.name == "unchanged") {
      ASSERT_TRUE(h) << h.error().Text();
      EXPECT_EQ(*h, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    } else {
      ASSERT_FALSE(h);
      EXPECT_TRUE(h.error().Is(ErrChanged())) << h.error().Text();
    }
  }
}

// A character device (/dev/zero's numbers) would be read for ever; it is refused unread.
TEST(HashFile, DeviceNodeIsRefusedUnread) {
  TempDir dir;
  const std::string p = dir.Sub("zero.jpg");
  // Creating device nodes usually needs privileges, so the test is skipped where that is refused.
  if (::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
    GTEST_SKIP() << "cannot create a device node here: " << std::strerror(errno);
  }
  std::vector<std::byte> buf(16);
  auto h = HashFile(p, Seen{16, 0, std::nullopt}, buf);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(ErrChanged())) << h.error().Text();
}

// Changes while the content is read: at most the size seen is read, and a file whose size or
// time moved, or that ended early, gives no hash at all.
TEST(HashFile, FileChangingWhileReadGivesNoHash) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;  // after the first chunk
  } cases[] = {
      {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 100), 0); }},
      {"grown", [&](const std::string&) { std::filesystem::resize_file(dir.Sub("f"), 5 << 20); }},
      {"rewritten in place",
       [](const std::string& p) {
         // Overwrites one byte without truncating, so size and inode stay the same and the time is
         // the only sign left.
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
         // The time is set explicitly because a write soon after the file was created could fall
         // within the same clock tick. UTIME_OMIT leaves the access time alone.
         const timespec times[2] = {{0, UTIME_OMIT}, {12345, 6789}};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       }},
  };
  // A third of the 3 MiB file, so at least two more reads are due when the change is made after
  // the first.
  std::vector<std::byte> buf(1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.Write("f", std::string(3 << 20, 'a'));
    const Seen seen = SeenAt(p);
    // Opened before the change, so the file still matches its record here and the failure has to
    // come from the reading itself.
    auto file = InputFile::Open(p);
    ASSERT_TRUE(file);
    std::int64_t last = 0;
    int calls = 0;
    // The last number reported is kept and checked against the 3 MiB seen at the start; in the
    // grown case 5 MiB would be there to read.
    auto h = hashOpened(base::Context::Background(), *file, seen, buf, [&](std::int64_t n) {
      if (++calls == 1) c.change(p);
      last = n;
    });
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Is(ErrChanged())) << h.error().Text();
    EXPECT_LE(last, seen.size) << "read past the size that was seen";
  }
}

// The scanner and the watch engine hash through the same pool: every task runs at once, each
// with a read buffer of its own (a shared one would mix the contents of two files).
TEST(HashPool, EachTaskRunsWithItsOwnFullSizedBuffer) {
  constexpr int kTasks = 3;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::byte*> buffers;    // guarded by mu
  std::vector<std::size_t> sizes;  // guarded by mu
  // Also written under mu. It is read without the lock only after Wait has returned.
  bool all_met = true;
  {
    HashPool pool;
    ASSERT_TRUE(pool.Start(kTasks, [&](std::span<std::byte> buf) {
      buf.front() = std::byte{1};
      buf.back() = std::byte{2};  // the whole buffer is ours to write
      std::unique_lock lock(mu);
      buffers.insert(buf.data());
      sizes.push_back(buf.size());
      cv.notify_all();
      // Each task waits for the others: all of them run at the same time. Bounded, so that a
      // pool running them one by one fails instead of hanging.
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return sizes.size() == kTasks; })) {
        all_met = false;
      }
    }));
    pool.Wait();
  }
  EXPECT_TRUE(all_met);
  // No task returns before all have met, so the three buffers exist at the same time and an
  // address cannot have been reused.
  EXPECT_EQ(buffers.size(), std::size_t{kTasks});
  EXPECT_EQ(sizes, std::vector<std::size_t>(kTasks, kHashReadSize));
}

TEST(CheckRoot, Cases) {
  TempDir dir;
  dir.Write("file", "x");
  std::filesystem::create_directory(dir.Sub("empty"));
  EXPECT_TRUE(CheckRoot(dir.Sub("empty")));
  EXPECT_TRUE(CheckRoot(dir.path().string()));
  // The target passed the check above, so the refusal below is due to the link alone.
  std::filesystem::create_directory_symlink(dir.Sub("empty"), dir.Sub("link"));
  auto link = CheckRoot(dir.Sub("link"));
  ASSERT_FALSE(link) << "a root replaced by a link is not followed";
  EXPECT_EQ(link.error().Text(), "not a directory");

  // A missing root keeps its not-exist error, which lets a caller tell it from a root of the wrong
  // kind.
  auto st = CheckRoot(dir.Sub("missing"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsNotExist(st.error()));
  EXPECT_EQ(st.error().Text(), "stat " + dir.Sub("missing") + ": No such file or directory");

  st = CheckRoot(dir.Sub("file"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "not a directory");

  // Checked only where proc is mounted; elsewhere /proc could be an ordinary directory or absent.
  if (std::filesystem::exists("/proc/self")) {
    st = CheckRoot("/proc");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "kernel file system (proc)");
  }
}

// Read permission without search permission lists names that cannot be examined: such a
// root is unreadable, not empty.
TEST(CheckRoot, ListableButNotEnterableRootIsUnreadable) {
  TempDir dir;
  const std::string root = dir.Sub("root");
  dir.Write("root/a.jpg", "x");
  // The temporary directory must be searchable by the unprivileged user, or the check would fail
  // above the root and prove nothing about it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0444), 0);
  // Root ignores permission bits, so the check runs without privileges and reports its outcome as
  // a number.
  const int code = RunUnprivileged([&]() -> int {
    auto st = CheckRoot(root);
    if (st) return 10;
    return st.error().Text() == "lstat " + root + ": Permission denied" ? 0 : 11;
  });
  ::chmod(root.c_str(), 0755);
  EXPECT_EQ(code, 0) << "10: accepted; 11: another error";
}

TEST(KernelFS, KnownTypesAndOrdinaryOnes) {
  // The type is a signed 64-bit value. Where the system holds it in 32 bits, 0xcafe4a11 arrives as
  // -889304559 and must still be recognised. An empty name means an ordinary file system.
  const std::array<std::pair<std::int64_t, std::string_view>, 7> cases{{
      {0x9fa0, "proc"},
      {0x62656572, "sysfs"},
      {0x1cd1, "devpts"},
      {static_cast<std::int64_t>(static_cast<std::int32_t>(0xcafe4a11)), "bpf"},  // sign-extended
      {0xEF53, ""},                                                               // ext4
      {0x01021994, ""},                                                           // tmpfs
      {0x9123683E, ""},                                                           // btrfs
  }};
  for (auto [type, name] : cases) EXPECT_EQ(kernelFSName(type), name) << std::hex << type;
}

TEST(SkipLists, ExactNames) {
  // The two lists are separate: a directory name to skip does not hide a file of that name, nor
  // the other way round.
  for (auto n :
       {".git", "node_modules", "@eaDir", ".Trash", "$RECYCLE.BIN", "#recycle", ".Trashes"}) {
    EXPECT_TRUE(SkipDir(n)) << n;
    EXPECT_FALSE(SkipFile(n)) << n;
  }
  for (auto n : {".DS_Store", "Thumbs.db", "desktop.ini"}) {
    EXPECT_TRUE(SkipFile(n)) << n;
    EXPECT_FALSE(SkipDir(n)) << n;
  }
  // Only the whole name in its exact letter case counts, so other casing, a longer name and the
  // empty name are all kept.
  for (auto n : {"thumbs.db", "Node_modules", ".git2", "", "Desktop.ini"}) {
    EXPECT_FALSE(SkipDir(n)) << n;
    EXPECT_FALSE(SkipFile(n)) << n;
  }
}

TEST(DefaultWorkers, HalfTheProcessorsAtLeastOne) {
  // Halving rounds down, so 9 gives 4, and the results for 0 and 1 are raised to 1.
  const std::array<std::pair<int, int>, 6> cases{{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {9, 4}}};
  for (auto [cpus, want] : cases) EXPECT_EQ(defaultWorkersFor(cpus), want) << cpus;
  EXPECT_GE(DefaultWorkers(), 1);
}

TEST(ProgressLine, Format) {
  using std::chrono::milliseconds;
  // 1536 bytes are 1.5 KiB, and 45.2 seconds round down to 45.
  EXPECT_EQ(progressLine("/r", 12, 1536, milliseconds(45200)),
            "scan /r: 12 files, 1.5 KiB hashed, 45s elapsed");
  EXPECT_EQ(progressLine("/r", 0, 0, milliseconds(0)), "scan /r: 0 files, 0 B hashed, 0s elapsed");
  EXPECT_EQ(progressLine("/r", 1, 1, milliseconds(125000)),
            "scan /r: 1 files, 1 B hashed, 2m5s elapsed");
  // Time rounds to the nearest second before it is split: 3602.6 becomes 3603, which is 1h0m3s.
  // Zero minutes are still shown once there are hours.
  EXPECT_EQ(progressLine("/r", 1, 1, milliseconds(3602600)),
            "scan /r: 1 files, 1 B hashed, 1h0m3s elapsed");
}

}  // namespace
}  // namespace mirevo::scan
