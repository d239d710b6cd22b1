// What the watch engine learns about a path on Win32: kind, size, modification time in Unix
// nanoseconds and the identity of a directory.
// windows-check sources: src/watch/stat_win.cpp src/watch/stat.cpp src/base/error.cpp

#include <windows.h>

#include <cstdint>
#include <string>

#include "check.h"
#include "watch/stat.h"
#include "win_util.h"

using mirevo::wintest::TempDir;
using mirevo::wintest::Wide;
namespace watch = mirevo::watch;

WIN_TEST(FileSizeAndModificationTime) {
  TempDir dir;
  const std::string file = dir.Sub("foto.jpg");
  mirevo::wintest::WriteFileOrDie(file, "12345");

  // 2021-01-02 03:04:05.1234567 UTC in FILETIME units (100 ns since 1601).
  const std::uint64_t ticks = 132540302451234567ull;
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  HANDLE h = ::CreateFileW(Wide(file).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  REQUIRE(h != INVALID_HANDLE_VALUE);
  const BOOL set = ::SetFileTime(h, nullptr, nullptr, &ft);
  ::CloseHandle(h);
  REQUIRE(set);

  auto st = watch::lstatPath(file);
  REQUIRE(st.has_value());
  CHECK(st->regular);
  CHECK(!st->dir);
  CHECK_EQ(st->size, std::int64_t{5});
  CHECK_EQ(st->mtime_ns, std::int64_t{1609556645123456700});
}

WIN_TEST(DirectoriesAndTheirIdentity) {
  TempDir dir;
  REQUIRE(::CreateDirectoryW(Wide(dir.Sub("a")).c_str(), nullptr));
  REQUIRE(::CreateDirectoryW(Wide(dir.Sub("b")).c_str(), nullptr));

  auto a = watch::statPath(dir.Sub("a"));
  REQUIRE(a.has_value());
  CHECK(a->dir);
  CHECK(!a->regular);
  CHECK_EQ(a->size, std::int64_t{0});

  // The same directory under another spelling has the same identity; another one does not.
  auto again = watch::statPath(dir.path() + "/a/");
  REQUIRE(again.has_value());
  CHECK(again->id == a->id);
  auto b = watch::statPath(dir.Sub("b"));
  REQUIRE(b.has_value());
  CHECK(!(b->id == a->id));

  CHECK(!watch::lstatPath(dir.Sub("missing")).has_value());
}

// Names match without regard to letter case: a name that differs from the one on disk only in
// case still opens the file, but is not its name. (After a case-only rename Foo.txt ->
// foo.txt, the old name is such a name. Wine does not rename on disk for a change of case,
// so the file is made under one spelling and asked for under another.)
WIN_TEST(NameThatDiffersInCaseOnlyIsNotThere) {
  TempDir dir;
  REQUIRE(::CreateDirectoryW(Wide(dir.Sub("Album")).c_str(), nullptr));
  mirevo::wintest::WriteFileOrDie(dir.Sub("Album/foo.txt"), "12345");

  auto now = watch::statBelow(dir.path(), "Album/foo.txt");
  REQUIRE(now.has_value());
  REQUIRE(now->has_value());
  CHECK((*now)->regular);
  for (const char* other : {"Album/Foo.txt", "album/foo.txt", "Album/none.txt"}) {
    auto st = watch::statBelow(dir.path(), other);
    REQUIRE(st.has_value());
    CHECK(!st->has_value());
  }
}
