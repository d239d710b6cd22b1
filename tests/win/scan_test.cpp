// The scanner's Win32 file-system calls: directory listing with kinds, sizes and modification
// times, sequential reads, and the directory checks.
// windows-check sources: src/scan/fs_win.cpp src/base/error.cpp

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "scan/platform.h"
#include "win_util.h"

using mirevo::wintest::TempDir;
using mirevo::wintest::Wide;
using mirevo::wintest::WriteFileOrDie;
namespace scan = mirevo::scan;

namespace {

// Sets the modification time of `path` to `ticks` (100 ns units since 1601).
void setMtime(const std::string& path, std::uint64_t ticks) {
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  REQUIRE(h != INVALID_HANDLE_VALUE);
  const BOOL ok = ::SetFileTime(h, nullptr, nullptr, &ft);
  ::CloseHandle(h);
  REQUIRE(ok);
}

constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;

}  // namespace

WIN_TEST(ListDirGivesNamesKindsSizesAndWholeSeconds) {
  TempDir dir;
  REQUIRE(::CreateDirectoryW(Wide(dir.Sub("férias 2024")).c_str(), nullptr));
  WriteFileOrDie(dir.Sub("praia ☀.jpg"), "12345");
  WriteFileOrDie(dir.Sub("old.txt"), "");
  // 2021-01-02 03:04:05.9 UTC, and half a second before the Unix epoch: both round down.
  setMtime(dir.Sub("praia ☀.jpg"), kUnixEpochTicks + 16095566459000000ull);
  setMtime(dir.Sub("old.txt"), kUnixEpochTicks - 5000000ull);

  auto entries = scan::listDir(dir.path());
  REQUIRE(entries.has_value());
  REQUIRE(entries->size() == 3u);
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  const auto& folder = (*entries)[0];
  const auto& old = (*entries)[1];
  const auto& photo = (*entries)[2];
  CHECK_EQ(folder.name, std::string("férias 2024"));
  CHECK(folder.type == scan::DirEntry::Type::directory);
  CHECK_EQ(old.name, std::string("old.txt"));
  CHECK_EQ(old.mtime_unix, std::int64_t{-1});
  CHECK_EQ(photo.name, std::string("praia ☀.jpg"));
  CHECK(photo.type == scan::DirEntry::Type::regular);
  CHECK_EQ(photo.size, std::int64_t{5});
  CHECK_EQ(photo.mtime_unix, std::int64_t{1609556645});

  auto empty = scan::listDir(dir.Sub("férias 2024"));
  REQUIRE(empty.has_value());
  CHECK(empty->empty());
  CHECK(!scan::listDir(dir.Sub("missing")).has_value());
}

WIN_TEST(InputFileReadsToTheEnd) {
  TempDir dir;
  const std::string content(100000, 'm');
  WriteFileOrDie(dir.Sub("video.mp4"), content);
  auto f = scan::InputFile::Open(dir.Sub("video.mp4"));
  REQUIRE(f.has_value());
  std::array<std::byte, 4096> buf;
  std::size_t total = 0;
  for (;;) {
    auto n = f->Read(buf);
    REQUIRE(n.has_value());
    if (*n == 0) break;
    total += *n;
  }
  CHECK_EQ(total, content.size());
  CHECK(!scan::InputFile::Open(dir.Sub("missing")).has_value());
}

WIN_TEST(DirectoryChecks) {
  TempDir dir;
  WriteFileOrDie(dir.Sub("file.txt"), "x");
  auto is_dir = scan::isDirectory(dir.path());
  REQUIRE(is_dir.has_value());
  CHECK(*is_dir);
  is_dir = scan::isDirectory(dir.Sub("file.txt"));
  REQUIRE(is_dir.has_value());
  CHECK(!*is_dir);
  CHECK(!scan::isDirectory(dir.Sub("missing")).has_value());

  CHECK(scan::probeDir(dir.path()).has_value());
  CHECK(!scan::probeDir(dir.Sub("missing")).has_value());
  CHECK(scan::logicalCPUs() >= 1);
}
