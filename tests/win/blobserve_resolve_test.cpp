// Opening a file to serve on Win32: the open handle's final path must lie in the root, spelled
// the way the system spells the root's.
// windows-check sources: src/blobserve/resolve_win.cpp src/base/paths.cpp src/base/error.cpp src/base/file_win.cpp src/base/fs_error_win.cpp

#include <windows.h>

#include <string>

#include "blobserve/platform.h"
#include "check.h"
#include "win_util.h"

using mirevo::wintest::TempDir;
using mirevo::wintest::Wide;
using mirevo::wintest::WriteFileOrDie;
namespace blobserve = mirevo::blobserve;

WIN_TEST(OpensARegularFileInsideTheRootOnly) {
  TempDir tmp;
  const std::string root = tmp.Sub("root");
  REQUIRE(::CreateDirectoryW(Wide(root).c_str(), nullptr));
  REQUIRE(::CreateDirectoryW(Wide(root + "\\sub").c_str(), nullptr));
  WriteFileOrDie(root + "\\sub\\a.txt", "inside");
  WriteFileOrDie(tmp.Sub("outside.txt"), "outside!");

  auto f = blobserve::openInside(root, root + "\\sub\\a.txt");
  REQUIRE(f.has_value());
  CHECK(f->regular);
  CHECK(f->fd.Valid());
  CHECK_EQ(f->size, 6);

  auto dir = blobserve::openInside(root, root + "\\sub");
  REQUIRE(dir.has_value());
  CHECK(!dir->regular);
  CHECK(!dir->fd.Valid());

  // A file whose real place is not in the root is refused after the open.
  auto out = blobserve::openInside(root, tmp.Sub("outside.txt"));
  REQUIRE(!out.has_value());
  CHECK(out.error().Text().find("escapa das raízes") != std::string::npos);
}
