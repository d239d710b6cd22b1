// A download's Win32 file-system calls: folders made and held on the way, the part file's
// identity under its name and after the move, a move that never replaces, and the reads of a
// candidate, all below a path longer than MAX_PATH.
// windows-check sources: src/pull/part_file_win.cpp src/base/paths.cpp src/base/error.cpp
// windows-check sources: src/base/file_win.cpp src/base/fs_error_win.cpp

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "check.h"
#include "pull/platform.h"
#include "win_util.h"

using mirevo::wintest::TempDir;
using mirevo::wintest::Wide;
namespace base = mirevo::base;
namespace pull = mirevo::pull;

WIN_TEST(DeepFoldersHoldThePartFileAndItsMove) {
  TempDir dir;
  const std::vector<std::string> below{std::string(100, 'a'), std::string(100, 'b'),
                                       std::string(100, 'c')};
  auto folder = pull::openFolder(dir.path(), below, pull::FollowLinks::no);
  if (!folder) fmt::print("{}\n", folder.error().Text());
  REQUIRE(folder.has_value());
  CHECK(folder->path.size() > MAX_PATH);

  auto part = pull::createExclusive(*folder, "a.jpg.part");
  REQUIRE(part.has_value());
  REQUIRE(base::WriteAll(*part, "abc", "a.jpg.part").has_value());
  auto id = pull::fileId(*part, "a.jpg.part");
  REQUIRE(id.has_value());
  auto named = pull::entryId(*folder, "a.jpg.part");
  REQUIRE(named.has_value());
  CHECK(*named == *id);
  CHECK(!pull::createExclusive(*folder, "a.jpg.part").has_value());
  REQUIRE(part->Close("a.jpg.part").has_value());

  REQUIRE(pull::renameNoReplace(*folder, "a.jpg.part", "a.jpg").has_value());
  auto moved = pull::entryId(*folder, "a.jpg");
  REQUIRE(moved.has_value());
  CHECK(*moved == *id);
  auto gone = pull::entryId(*folder, "a.jpg.part");
  REQUIRE(gone.has_value());
  CHECK(!gone->has_value());

  // A second file never replaces the first.
  auto other = pull::createExclusive(*folder, "b.part");
  REQUIRE(other.has_value());
  REQUIRE(other->Close("b.part").has_value());
  CHECK(!pull::renameNoReplace(*folder, "b.part", "a.jpg").has_value());

  auto info = pull::statIn(*folder, "a.jpg");
  REQUIRE(info.has_value() && info->has_value());
  CHECK((*info)->regular);
  CHECK_EQ((*info)->size, std::int64_t{3});
  auto sub = pull::statIn(*folder, "missing");
  REQUIRE(sub.has_value());
  CHECK(!sub->has_value());

  auto read = pull::openRegularIn(*folder, "a.jpg");
  REQUIRE(read.has_value());
  std::array<char, 8> buf{};
  auto n = pull::readSome(*read, buf, "a.jpg");
  REQUIRE(n.has_value());
  CHECK_EQ(std::string(buf.data(), *n), std::string("abc"));
  read->Reset();

  // The same way again reaches the same folder.
  auto again = pull::openFolder(dir.path(), below, pull::FollowLinks::no, pull::MakeMissing::no);
  REQUIRE(again.has_value());
  auto same = pull::sameFolder(*folder, *again);
  REQUIRE(same.has_value());
  CHECK(*same);

  for (const char* name : {"a.jpg", "b.part"}) {
    REQUIRE(pull::removeIn(*folder, name).has_value());
  }
  // The folders are released, then removed deepest first by their extended paths.
  std::string p = folder->path;
  folder->held.clear();
  again->held.clear();
  for (std::size_t i = 0; i < below.size(); ++i) {
    ::RemoveDirectoryW(Wide(base::ExtendedLengthPathWindows(p)).c_str());
    p.resize(p.rfind('\\'));
  }
}
