// Opening a file to serve on Win32: the open handle's final path must lie in the root, spelled
// the way the system spells the root's.
// windows-check sources: src/blobserve/resolve_win.cpp src/base/paths.cpp src/base/error.cpp src/base/file_win.cpp src/base/fs_error_win.cpp

#include <windows.h>

#include <algorithm>
#include <string>

#include "base/paths.h"
#include "blobserve/platform.h"
#include "check.h"
#include "win_util.h"

using mirevo::wintest::TempDir;
using mirevo::wintest::Utf8;
using mirevo::wintest::Wide;
using mirevo::wintest::WriteFileOrDie;
namespace base = mirevo::base;
namespace blobserve = mirevo::blobserve;

namespace {

// What the server does with a root and a file below it: both resolved, the file checked to lie
// in the root, then opened.
mirevo::base::Result<blobserve::openedFile> serveLikeResolve(const std::string& root_path,
                                                             const std::string& file_path) {
  auto root = blobserve::resolveLinks(root_path);
  REQUIRE(root.has_value());
  auto file = blobserve::resolveLinks(file_path);
  REQUIRE(file.has_value());
  REQUIRE(blobserve::isSubpath(*root, *file));
  return blobserve::openInside(*root, *file);
}

}  // namespace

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

// A root spelled another way than the system spells it (another drive letter for the same
// folder, as `subst` or a mapped share gives; short 8.3 names) is served: the root and the file
// are both spelled the way the system spells open handles.
WIN_TEST(ARootSpelledAnotherWayIsServed) {
  TempDir tmp;
  REQUIRE(::CreateDirectoryW(Wide(tmp.Sub("root")).c_str(), nullptr));
  WriteFileOrDie(tmp.Sub("root\\a.txt"), "inside");

  // A drive letter standing for the temporary folder, taken away again on every way out.
  struct driveLetter {
    std::wstring name, target;
    ~driveLetter() {
      if (!name.empty())
        ::DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, name.c_str(),
                           target.c_str());
    }
  } drive{{}, Wide(tmp.path())};
  for (wchar_t l = L'Y'; l >= L'M' && drive.name.empty(); --l) {
    const std::wstring name{l, L':'};
    if (::DefineDosDeviceW(0, name.c_str(), drive.target.c_str())) drive.name = name;
  }
  REQUIRE(!drive.name.empty());
  std::string other = Utf8(drive.name);
  if (::GetFileAttributesW(Wide(other + "\\root").c_str()) == INVALID_FILE_ATTRIBUTES) {
    // Wine keeps defined letters but does not open through them; its Z: drive is the Unix root.
    using unixName = char*(CDECL*)(const wchar_t*);
    const auto unix_name = reinterpret_cast<unixName>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    REQUIRE(unix_name != nullptr);
    const char* u = unix_name(Wide(tmp.path()).c_str());
    REQUIRE(u != nullptr);
    other = "Z:" + std::string(u);
    std::replace(other.begin(), other.end(), '/', '\\');
    ::HeapFree(::GetProcessHeap(), 0, const_cast<char*>(u));
  }
  REQUIRE(::GetFileAttributesW(Wide(other + "\\root\\a.txt").c_str()) != INVALID_FILE_ATTRIBUTES);

  std::wstring short_name(1024, L'\0');
  const DWORD n = ::GetShortPathNameW(Wide(tmp.path()).c_str(), short_name.data(), 1024);
  REQUIRE(n > 0 && n < 1024);
  short_name.resize(n);
  REQUIRE(short_name != Wide(tmp.path()));  // its name holds letters an 8.3 name cannot

  for (const std::string& dir : {other, Utf8(short_name)}) {
    auto f = serveLikeResolve(dir + "\\root", dir + "\\root\\a.txt");
    REQUIRE(f.has_value());
    CHECK(f->regular);
    CHECK_EQ(f->size, 6);
  }
}

// A file whose path is longer than MAX_PATH (260 characters) is resolved and opened.
WIN_TEST(AFileBeyondMaxPathIsServed) {
  TempDir tmp;
  const std::string root = tmp.Sub("root");
  REQUIRE(::CreateDirectoryW(Wide(root).c_str(), nullptr));
  std::string p = root;
  for (int i = 0; i < 3; ++i) {
    p += "\\" + std::string(100, 'd');
    REQUIRE(::CreateDirectoryW(Wide(base::ExtendedLengthPathWindows(p)).c_str(), nullptr));
  }
  const std::string file = p + "\\deep.txt";
  REQUIRE(file.size() > 300);
  WriteFileOrDie(base::ExtendedLengthPathWindows(file), "abc");

  {
    auto f = serveLikeResolve(root, file);
    REQUIRE(f.has_value());
    CHECK(f->regular);
    CHECK_EQ(f->size, 3);
  }
  // The tree is removed by its extended paths, deepest first.
  ::DeleteFileW(Wide(base::ExtendedLengthPathWindows(file)).c_str());
  for (int i = 0; i < 3; ++i) {
    ::RemoveDirectoryW(Wide(base::ExtendedLengthPathWindows(p)).c_str());
    p.resize(p.rfind('\\'));
  }
}
