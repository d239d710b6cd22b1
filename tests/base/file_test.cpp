/*
 * Checks whole-file and whole-pipe transfers, the error texts of failed file operations, tolerant
 * removal, and the ownership of descriptors. Files live in a temporary directory made for each
 * test. Ownership is checked from outside by asking the kernel whether a descriptor number is
 * still open, so the tests see real closes and not just the state of the owning object.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "testing/temp_dir.h"

namespace mirevo::base {
namespace {

namespace fs = std::filesystem;

// Content whose letters depend on position, so lost, repeated or swapped pieces show up. The step
// of 7 alone repeats every 26 bytes; i / 251 shifts the sequence by one more letter every 251
// bytes. A piece displaced by 4096 bytes is then 10 or 11 letters off.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Drops the text that was read, so that reads fit the same Status column as writes and removals.
Status statusOf(const Result<std::string>& r) {
  if (r) return {};
  return Fail(r.error());
}

// This asks about the number, not the file behind it. If another open reused the number, the
// answer would be true again.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileToolkit, ReadsAndWritesWholeContentsAcrossManyPieces) {
  testing::TempDir tmp;
  // Larger than one read, and through a pipe larger than its buffer: every piece counts.
  const std::string big = pattern(300 * 1024 + 17);
  const std::string path = tmp.Sub("big");
  ASSERT_TRUE(WriteFile(path, big, 0600));
  auto back = ReadFile(path);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, big);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]);
  UniqueFd wr(p[1]);
  Result<std::string> got;
  // The reader must be running before the write starts: the data exceeds the pipe's buffer, and
  // WriteAll would block forever with nobody draining it.
  std::thread reader([&] { got = ReadAll(rd, "pipe"); });
  // These two checks do not return on failure, since leaving the function with the thread still
  // joinable would terminate the program.
  EXPECT_TRUE(WriteAll(wr, big, "pipe"));
  // Closing the write end is what lets the reader see end of file; without it the join below would
  // hang.
  EXPECT_TRUE(wr.Close("pipe"));
  reader.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, big);
}

TEST(FileToolkit, ErrorsNameTheOperationAndKeepTheSystemError) {
  testing::TempDir tmp;
  const std::string missing = tmp.Sub("missing");
  tmp.Write("dir/inside", "x");
  const std::string dir = tmp.Sub("dir");
  const std::string file = tmp.Write("file", "x");
  const UniqueFd read_only(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only.Valid());

  struct Case {
    const char* what;
    Status st;
    std::string text;
    int err;
  };
  // Opening a directory for reading succeeds and the read itself fails, which is why that text
  // names "read" and not "open".
  const Case cases[] = {
      {"read of a missing file", statusOf(ReadFile(missing)),
       "open " + missing + ": No such file or directory", ENOENT},
      {"read of a directory", statusOf(ReadFile(dir)), "read " + dir + ": Is a directory", EISDIR},
      {"write to a read-only descriptor", WriteAll(read_only, "data", "name"),
       "write name: Bad file descriptor", EBADF},
      {"removing a non-empty directory", RemoveIfExists(dir), "remove " + dir + ": Is a directory",
       EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.st);
    EXPECT_EQ(c.st.error().Text(), c.text);
    EXPECT_EQ(c.st.error().Errno(), c.err);
  }
}

TEST(FileToolkit, RemoveIfExistsRemovesAndAcceptsWhatIsGone) {
  testing::TempDir tmp;
  const std::string file = tmp.Write("file", "x");
  EXPECT_TRUE(RemoveIfExists(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(RemoveIfExists(file));
  EXPECT_TRUE(RemoveIfExists(tmp.Sub("no/such/dir/file")));
}

TEST(UniqueFd, OwnsExactlyOneDescriptorThroughMovesAndRelease) {
  testing::TempDir tmp;
  const std::string file = tmp.Write("file", "x");
  int raw = -1;
  {
    UniqueFd a(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    raw = a.Get();
    ASSERT_TRUE(isOpen(raw));
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.Get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw)) << "closed when the last owner went";

  // Opened only after the check above, because open hands out the lowest free number and could
  // bring the old one back to life.
  UniqueFd d(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const int kept = d.Release();
  EXPECT_FALSE(d.Valid());
  EXPECT_TRUE(isOpen(kept)) << "released descriptors stay open";
  UniqueFd e(kept);
  EXPECT_TRUE(e.Close("file"));
  EXPECT_FALSE(isOpen(kept));
  EXPECT_TRUE(e.Close("file")) << "closing an empty one is a no-op";
  EXPECT_FALSE(UniqueFd(-1).Valid());
}

}  // namespace
}  // namespace mirevo::base
