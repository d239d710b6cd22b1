#include "watch/stat.h"

#include <windows.h>

#include "base/win_util_win.h"

namespace mirevo::watch {

namespace {

// FILETIME counts 100 ns intervals since 1601-01-01.
constexpr std::int64_t kEpochDiff100ns = 116444736000000000LL;

std::int64_t unixNs(const FILETIME& ft) {
  const std::int64_t t = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (t - kEpochDiff100ns) * 100;
}

base::Result<pathStat> statHandle(const std::string& path, bool follow) {
  // Opening with no access right reads metadata only; backup semantics opens directories.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h =
      ::CreateFileW(base::Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::WinError(path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION fi;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  BOOL ok = ::GetFileInformationByHandle(h, &fi);
  if (ok && !follow && (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ok = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
  }
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return base::Fail(base::WinError(path, err));
  pathStat st;
  // Links are never followed here; other reparse points (cloud placeholders, deduplicated
  // files) are ordinary files and directories.
  const bool link =
      tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
  st.dir = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link;
  st.regular = !st.dir && !link && (fi.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  st.size = st.dir ? 0
                   : static_cast<std::int64_t>(
                         (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
  st.mtime_ns = unixNs(fi.ftLastWriteTime);
  st.id = fileID{fi.dwVolumeSerialNumber,
                 (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow};
  return st;
}

}  // namespace

base::Result<pathStat> lstatPath(const std::string& path) { return statHandle(path, false); }

base::Result<pathStat> statPath(const std::string& path) { return statHandle(path, true); }

}  // namespace mirevo::watch
