#include "watch/stat.h"

#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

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

bool gone(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY ||
         err == ERROR_INVALID_NAME;
}

// Links are never followed; other reparse points (cloud placeholders, deduplicated files)
// are ordinary files and directories.
bool isLink(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// `rel`, when given, is the "/"-separated path the caller asked for below its root: a file
// whose name on disk differs from it (in letter case only, since names match without regard
// to it) is reported as not there.
base::Result<std::optional<pathStat>> statHandle(const std::string& path, bool follow,
                                                 std::string_view rel) {
  // Opening with no access right reads metadata only; backup semantics opens directories.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = ::CreateFileW(base::Widen(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (!rel.empty() && gone(err)) return std::nullopt;
    return base::Fail(base::WinError(path, err));
  }
  BY_HANDLE_FILE_INFORMATION fi;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  BOOL ok = ::GetFileInformationByHandle(h, &fi);
  if (ok && !follow && (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ok = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
  }
  DWORD err = ::GetLastError();
  bool same_name = true;
  if (ok && !rel.empty()) {
    std::wstring final(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()),
                                                FILE_NAME_NORMALIZED);
    // Without an answer the name is taken as asked; the open itself succeeded.
    if (n > 0 && n < final.size()) {
      final.resize(n);
      same_name = sameNameOnDisk(rel, base::Narrow(final));
    }
  }
  ::CloseHandle(h);
  if (!ok) return base::Fail(base::WinError(path, err));
  if (!same_name) return std::nullopt;
  pathStat st;
  const bool link = isLink(tag.ReparseTag);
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

base::Result<pathStat> required(base::Result<std::optional<pathStat>> r) {
  if (!r) return base::Fail(r.error());
  return **r;
}

std::string join(const std::string& root, std::string_view rel) {
  std::string p = root;
  if (p.empty() || (p.back() != '\\' && p.back() != '/')) p += '\\';
  for (char c : rel) p += c == '/' ? '\\' : c;
  return p;
}

void walkDir(const std::string& abs, const std::string& rel,
             const std::function<bool(const std::string&, std::string_view)>& enter,
             const std::function<void(std::string)>& file) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW(base::Widen(abs + "\\*").c_str(), FindExInfoBasic, &fd,
                                FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return;
  std::vector<std::pair<std::string, DWORD>> names;
  do {
    const std::wstring_view n = fd.cFileName;
    if (n == L"." || n == L"..") continue;
    // Reparse points other than links behave as what they point at being stored here.
    const bool link =
        (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLink(fd.dwReserved0);
    if (link) continue;
    names.emplace_back(base::Narrow(n), fd.dwFileAttributes);
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  std::sort(names.begin(), names.end());
  for (auto& [name, attrs] : names) {
    std::string sub = rel.empty() ? name : rel + "/" + name;
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      if ((attrs & FILE_ATTRIBUTE_DEVICE) == 0) file(std::move(sub));
    } else if (enter(sub, name)) {
      walkDir(abs + "\\" + name, sub, enter, file);
    }
  }
}

}  // namespace

base::Result<pathStat> lstatPath(const std::string& path) {
  return required(statHandle(path, false, {}));
}

base::Result<pathStat> statPath(const std::string& path) {
  return required(statHandle(path, true, {}));
}

base::Result<std::optional<pathStat>> statBelow(const std::string& root, std::string_view rel) {
  // Every folder on the way must be a real directory: a link or junction in its place would
  // show the files of another folder under this one's name.
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    const DWORD attrs = ::GetFileAttributesW(base::Widen(join(root, rel.substr(0, slash))).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = ::GetLastError();
      if (gone(err)) return std::nullopt;
      return base::Fail(base::WinError(join(root, rel.substr(0, slash)), err));
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::nullopt;
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      auto st = statHandle(join(root, rel.substr(0, slash)), false, rel.substr(0, slash));
      if (!st) return base::Fail(st.error());
      if (!*st || !(*st)->dir) return std::nullopt;
    }
  }
  return statHandle(join(root, rel), false, rel);
}

void walkFilesBelow(const std::string& root, const std::string& rel,
                    const std::function<bool(const std::string&, std::string_view)>& enter,
                    const std::function<void(std::string)>& file) {
  if (!rel.empty()) {
    auto st = statBelow(root, rel);
    if (!st || !*st || !(*st)->dir) return;
  }
  walkDir(rel.empty() ? root : join(root, rel), rel, enter, file);
}

}  // namespace mirevo::watch
