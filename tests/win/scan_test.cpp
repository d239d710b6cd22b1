// The scanner's Win32 file-system calls: directory listing through the directory's handle
// with kinds, sizes, times and file identities, reads only of the regular file that was
// listed, long paths, and the directory checks.
// windows-check sources: src/scan/fs_win.cpp src/scan/fs_names.cpp src/base/paths.cpp src/base/error.cpp src/base/file_win.cpp src/base/quote.cpp src/base/printable_ranges.cpp

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/paths.h"
#include "check.h"
#include "scan/platform.h"
#include "win_util.h"

using mirevo::wintest::TempDir;
using mirevo::wintest::Wide;
using mirevo::wintest::WriteFileOrDie;
namespace base = mirevo::base;
namespace scan = mirevo::scan;

namespace {

// Sets the modification time of `path` to `ticks` (100 ns units since 1601).
void setMtime(const std::string& path, std::uint64_t ticks) {
  // FILETIME holds the count as two 32-bit halves, so the low word is masked out and the high word
  // shifted down.
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  REQUIRE(h != INVALID_HANDLE_VALUE);
  // The result is kept and checked only after CloseHandle, because a failing REQUIRE leaves the
  // function by throwing and would skip the close.
  const BOOL ok = ::SetFileTime(h, nullptr, nullptr, &ft);
  ::CloseHandle(h);
  REQUIRE(ok);
}

// The Unix epoch counted in 100 ns ticks since 1601; a tick count minus this, times 100, gives
// Unix nanoseconds.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;

}  // namespace

WIN_TEST(ListGivesNamesKindsSizesTimesAndIdentities) {
  TempDir dir;
  REQUIRE(::CreateDirectoryW(Wide(dir.Sub("férias 2024")).c_str(), nullptr));
  WriteFileOrDie(dir.Sub("praia ☀.jpg"), "12345");
  WriteFileOrDie(dir.Sub("old.txt"), "");
  // 2021-01-02 03:04:05.9 UTC, and half a second before the Unix epoch.
  setMtime(dir.Sub("praia ☀.jpg"), kUnixEpochTicks + 16095566459000000ull);
  setMtime(dir.Sub("old.txt"), kUnixEpochTicks - 5000000ull);

  auto root = scan::Dir::OpenRoot(dir.path());
  REQUIRE(root.has_value());
  auto entries = (*root)->List();
  REQUIRE(entries.has_value());
  // Exactly the three entries made above: "." and ".." must not be listed, and the fixed indexes
  // below depend on the count.
  REQUIRE(entries->size() == 3u);
  // Sorting makes the test independent of listing order; by first byte, f < o < p puts the folder
  // first, old.txt second and the photo last.
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  const auto& folder = (*entries)[0];
  const auto& old = (*entries)[1];
  const auto& photo = (*entries)[2];
  CHECK_EQ(folder.name, std::string("férias 2024"));
  CHECK(folder.type == scan::DirEntry::Type::directory);
  CHECK_EQ(old.name, std::string("old.txt"));
  // Times before 1970 must come out negative: -5000000 ticks * 100 ns = -500000000 ns, which an
  // unsigned subtraction would turn into a huge value.
  CHECK_EQ(old.seen.mtime_ns, std::int64_t{-500000000});
  CHECK_EQ(photo.name, std::string("praia ☀.jpg"));
  CHECK(photo.type == scan::DirEntry::Type::regular);
  CHECK_EQ(photo.seen.size, std::int64_t{5});
  CHECK_EQ(photo.seen.mtime_ns, std::int64_t{1609556645900000000});
  // The identity is optional in a listing, so its presence is required before it is dereferenced
  // for the comparison below.
  REQUIRE(photo.seen.id.has_value());

  // The listed identity is the one the open file reports.
  auto f = (*root)->OpenFile(photo.name, dir.Sub(photo.name));
  REQUIRE(f.has_value());
  auto info = f->Stat();
  REQUIRE(info.has_value());
  CHECK(info->regular);
  CHECK(info->id == *photo.seen.id);
  CHECK_EQ(info->mtime_ns, photo.seen.mtime_ns);

  auto sub = (*root)->OpenSub(folder.name, dir.Sub(folder.name));
  REQUIRE(sub.has_value());
  auto empty = (*sub)->List();
  REQUIRE(empty.has_value());
  CHECK(empty->empty());
  CHECK(!scan::Dir::OpenRoot(dir.Sub("missing")).has_value());
}

WIN_TEST(InputFileReadsToTheEnd) {
  TempDir dir;
  // Far larger than the 4096-byte buffer, so one read cannot return it all: 24 full buffers cover
  // 98304 bytes and leave 1696.
  const std::string content(100000, 'm');
  WriteFileOrDie(dir.Sub("video.mp4"), content);
  auto f = scan::InputFile::Open(dir.Sub("video.mp4"));
  REQUIRE(f.has_value());
  std::array<std::byte, 4096> buf;
  std::size_t total = 0;
  for (;;) {
    auto n = f->Read(buf);
    REQUIRE(n.has_value());
    // A successful read of zero bytes marks the end of the file; a failure arrives as an error in
    // n instead and stops the test above.
    if (*n == 0) break;
    total += *n;
  }
  CHECK_EQ(total, content.size());
  CHECK(!scan::InputFile::Open(dir.Sub("missing")).has_value());
}

// Paths beyond MAX_PATH (260 characters) are reached through the extended form.
WIN_TEST(LongPathsAreListedAndRead) {
  TempDir dir;
  std::string p = dir.path();
  // Four levels of 101 characters each add 404, so the path passes MAX_PATH however short the
  // temporary directory's own path is.
  for (int i = 0; i < 4; ++i) {
    p += "\\" + std::string(100, 'd');
    REQUIRE(::CreateDirectoryW(Wide(base::ExtendedLengthPathWindows(p)).c_str(), nullptr));
  }
  const std::string file = p + "\\deep.txt";
  WriteFileOrDie(base::ExtendedLengthPathWindows(file), "abc");

  // The scanner gets the plain path, unlike the setup calls, so it has to reach the long path by
  // itself.
  auto deep = scan::Dir::OpenRoot(p);
  REQUIRE(deep.has_value());
  auto entries = (*deep)->List();
  REQUIRE(entries.has_value());
  REQUIRE(entries->size() == 1u);
  CHECK_EQ((*entries)[0].seen.size, std::int64_t{3});
  auto f = (*deep)->OpenFile("deep.txt", file);
  REQUIRE(f.has_value());
  std::array<std::byte, 16> buf;
  auto got = f->Read(buf);
  REQUIRE(got.has_value());
  CHECK_EQ(*got, std::size_t{3});
  // The tree is removed by its extended paths, deepest first.
  ::DeleteFileW(Wide(base::ExtendedLengthPathWindows(file)).c_str());
  // RemoveDirectoryW removes only empty directories, hence the file goes first and each parent
  // follows its child.
  for (int i = 0; i < 4; ++i) {
    ::RemoveDirectoryW(Wide(base::ExtendedLengthPathWindows(p)).c_str());
    // Cuts the last component from the plain path; after four rounds p is the temporary directory
    // again, which is left to TempDir.
    p.resize(p.rfind('\\'));
  }
}

WIN_TEST(DirectoryChecks) {
  TempDir dir;
  WriteFileOrDie(dir.Sub("file.txt"), "x");
  // Three outcomes are told apart: true for a directory, false for a file, and an error when
  // nothing exists at the path.
  auto is_dir = scan::isDirectory(dir.path());
  REQUIRE(is_dir.has_value());
  CHECK(*is_dir);
  is_dir = scan::isDirectory(dir.Sub("file.txt"));
  REQUIRE(is_dir.has_value());
  CHECK(!*is_dir);
  CHECK(!scan::isDirectory(dir.Sub("missing")).has_value());

  auto root = scan::Dir::OpenRoot(dir.path());
  REQUIRE(root.has_value());
  CHECK((*root)->ProbeList().has_value());
  CHECK((*root)->ProbeEnter().has_value());
  CHECK((*root)->kernelFS().empty());
  // A plain file is refused when opened as a root, not later when it is listed.
  CHECK(!scan::Dir::OpenRoot(dir.Sub("file.txt")).has_value());
  CHECK(scan::logicalCPUs() >= 1);
}
