// Opening a file to serve on Win32: the open handle's final path must lie in the root, spelled
// the way the system spells the root's.
// windows-check sources: src/blobserve/resolve_win.cpp src/base/paths.cpp src/base/error.cpp src/base/file_win.cpp src/base/fs_error_win.cpp

#include <windows.h>

#include <string>

#include "blobserve/platform.h"
#include "check.h"
#include "scan/platform.h"
#include "win_util.h"

using mirevo::wintest::TempDir;
using mirevo::wintest::Wide;
using mirevo::wintest::WriteFileOrDie;
namespace blobserve = mirevo::blobserve;
namespace scan = mirevo::scan;

WIN_TEST(OpensARegularFileInsideTheRootOnly) {
  TempDir tmp;
  REQUIRE(::CreateDirectoryW(Wide(tmp.Sub("root")).c_str(), nullptr));
  // The server passes resolved roots.
  const auto resolved = blobserve::resolveLinks(tmp.Sub("root"));
  REQUIRE(resolved.has_value());
  const std::string root = *resolved;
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

// Links and junctions are skipped; other reparse points (deduplicated files, cloud files kept
// here) are served through an ordinary reopen; a file whose content is elsewhere is skipped.
WIN_TEST(ClassifiesAttributesAndReparseTags) {
  struct row {
    DWORD attrs, tag;
    blobserve::winKind want;
  };
  constexpr DWORD kRP = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr DWORD kCloudTag = 0x9000001A;            // IO_REPARSE_TAG_CLOUD_6
  constexpr DWORD kPinned = 0x00080000;              // FILE_ATTRIBUTE_PINNED
  constexpr DWORD kRecallOnDataAccess = 0x00400000;  // FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS
  const row rows[] = {
      {FILE_ATTRIBUTE_NORMAL, 0, blobserve::winKind::regular},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 0, blobserve::winKind::regular},
      {FILE_ATTRIBUTE_DIRECTORY, 0, blobserve::winKind::skip},
      {FILE_ATTRIBUTE_DEVICE, 0, blobserve::winKind::skip},
      {kRP, IO_REPARSE_TAG_SYMLINK, blobserve::winKind::skip},
      {kRP, IO_REPARSE_TAG_MOUNT_POINT, blobserve::winKind::skip},
      {kRP | FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_SYMLINK, blobserve::winKind::skip},
      {kRP, IO_REPARSE_TAG_DEDUP, blobserve::winKind::reopen},
      {kRP | kPinned, kCloudTag, blobserve::winKind::reopen},
      {kRP | kRecallOnDataAccess, kCloudTag, blobserve::winKind::skip},
      {kRP | FILE_ATTRIBUTE_OFFLINE, IO_REPARSE_TAG_DEDUP, blobserve::winKind::skip},
  };
  for (const row& r : rows) {
    CHECK(blobserve::classifyWin(r.attrs, r.tag) == r.want);
  }
}
