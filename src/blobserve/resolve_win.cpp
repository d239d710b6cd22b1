#include <filesystem>
#include <system_error>

#include "base/fs_error.h"
#include "base/fs_path.h"
#include "base/paths.h"
#include "base/win_util_win.h"
#include "blobserve/platform.h"

namespace mirevo::blobserve {

std::string joinClean(std::string_view root, std::string_view rel) {
  return base::JoinWindows({root, rel});
}

std::string cleanPath(std::string_view path) { return base::CleanWindows(path); }

base::Result<std::string> resolveLinks(std::string_view path) {
  std::error_code ec;
  const auto p = std::filesystem::canonical(base::PathFromUTF8(path), ec);
  if (ec) return base::Fail(base::FsError(fmt::format("resolve {}", path), ec));
  return base::CleanWindows(base::UTF8FromPath(p));
}

bool isSubpath(std::string_view parent, std::string_view child) {
  auto rel = base::RelWindows(parent, child);
  if (!rel) return false;
  if (*rel == ".") return true;
  return !(*rel == ".." || rel->starts_with("..\\"));
}

base::Result<openedFile> openNoFollow(const std::string& path) {
  // A reparse point is opened as itself, never followed; the handle is then described by what
  // it is, so a link or a pipe swapped in is seen as not a regular file.
  HANDLE h =
      ::CreateFileW(base::Widen(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::Fail(base::WinError("open " + path, ::GetLastError()));
  openedFile f;
  f.fd.Reset(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK) return f;
  if (!::GetFileInformationByHandle(h, &info)) {
    return base::Fail(base::WinError("stat " + path, ::GetLastError()));
  }
  f.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                        FILE_ATTRIBUTE_DEVICE)) == 0;
  f.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                     info.nFileSizeLow);
  // FILETIME counts 100 ns intervals since 1601-01-01; the Unix epoch is 11644473600 s later.
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  const std::int64_t unix_ticks = ticks - 116444736000000000LL;
  f.mtime_unix =
      unix_ticks >= 0 ? unix_ticks / 10'000'000 : -((-unix_ticks + 9'999'999) / 10'000'000);
  return f;
}

}  // namespace mirevo::blobserve
