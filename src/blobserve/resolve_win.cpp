#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/win_util_win.h"
#include "blobserve/platform.h"

namespace mirevo::blobserve {

std::string joinClean(std::string_view root, std::string_view rel) {
  return base::JoinWindows({root, rel});
}

std::string cleanPath(std::string_view path) { return base::CleanWindows(path); }

bool isSubpath(std::string_view parent, std::string_view child) {
  auto rel = base::RelWindows(parent, child);
  if (!rel) return false;
  if (*rel == ".") return true;
  return !(*rel == ".." || rel->starts_with("..\\"));
}

namespace {

// A DOS path in its extended ("\\?\C:\a", "\\?\UNC\s\a") or object-manager ("\\??\C:\a")
// form, spelled plainly and cleaned.
std::string plainDosPath(std::wstring_view w) {
  if (w.starts_with(L"\\\\?\\") || w.starts_with(L"\\??\\")) {
    w.remove_prefix(4);
    if (w.starts_with(L"UNC\\")) return base::CleanWindows("\\\\" + base::Narrow(w.substr(4)));
  }
  return base::CleanWindows(base::Narrow(w));
}

// The object name of an open file when it is a DOS-device name ("\\??\C:\..."), as some
// systems give it where their GetFinalPathNameByHandleW stops at MAX_PATH. Empty otherwise.
std::string objectDosPath(HANDLE h) {
  using queryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<queryObject>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (query == nullptr) return {};
  struct nameInfo {
    USHORT length, maximum_length;
    wchar_t* buffer;
  };
  constexpr int kObjectNameInformation = 1;
  std::vector<std::uint64_t> buf((sizeof(nameInfo) + 65536 * sizeof(wchar_t)) / 8 + 1);
  ULONG got = 0;
  if (query(h, kObjectNameInformation, buf.data(), static_cast<ULONG>(buf.size() * 8), &got) != 0)
    return {};
  const auto* info = reinterpret_cast<const nameInfo*>(buf.data());
  const std::wstring_view name(info->buffer, info->length / sizeof(wchar_t));
  if (!name.starts_with(L"\\??\\")) return {};
  return plainDosPath(name);
}

// The path the system gives an open handle: links and junctions resolved, long names, the
// "\\?\" prefix taken off, cleaned. Empty when it cannot say.
std::string finalPath(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (int tries = 0; tries < 2; ++tries) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return ::GetLastError() == ERROR_MORE_DATA ? objectDosPath(h) : std::string();
    if (n < buf.size()) return plainDosPath(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n counts the terminating null when the buffer is too small
  }
  return {};
}

}  // namespace

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The wide form of a path not limited to MAX_PATH.
std::wstring longWide(std::string_view path) {
  return base::Widen(base::ExtendedLengthPathWindows(path));
}

// The reparse tag of an open file, 0 when it is no reparse point.
DWORD reparseTag(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return 0;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? tag.ReparseTag : 0;
}

}  // namespace

base::Result<std::string> resolveLinks(std::string_view path) {
  // Opened (following links and junctions) in the extended form, so a path beyond MAX_PATH
  // resolves too, and spelled the way the system spells open handles: the root check compares
  // two such spellings, whatever drive letter, share or short name the path was given with.
  const std::string clean = base::CleanWindows(path);
  HANDLE h = ::CreateFileW(longWide(clean).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::Fail(base::WinError(fmt::format("resolve {}", path), ::GetLastError()));
  const base::UniqueFd held(h);
  std::string real = finalPath(h);
  if (real.empty()) return base::Fail(base::Errorf("resolve {}: no final path", path));
  return real;
}

namespace {

// Size and last write time of a file described by its handle.
fileStamp stampFrom(const BY_HANDLE_FILE_INFORMATION& info) {
  // FILETIME counts 100 ns intervals since 1601-01-01; the Unix epoch is 11644473600 s later.
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  return fileStamp{static_cast<std::int64_t>(
                       (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow),
                   (ticks - 116444736000000000LL) * 100};
}

}  // namespace

winKind classifyWin(std::uint32_t attributes, std::uint32_t reparse_tag) {
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return winKind::skip;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return winKind::regular;
  // A link or junction names another file; a file whose content is not here would be fetched.
  if (IsReparseTagNameSurrogate(reparse_tag) || base::IsPlaceholderAttributesWindows(attributes))
    return winKind::skip;
  return winKind::reopen;  // deduplicated, or a cloud file kept on this device
}

base::Result<openedFile> openInside(std::string_view root, std::string_view path,
                                    const std::function<void()>& before_open, std::string_view) {
  const std::string target(path);
  openedFile f;
  // The root is opened as itself: the file's final path is compared with this handle's, which
  // must still be the resolved root (a root swapped for a junction since is refused).
  HANDLE r = ::CreateFileW(longWide(root).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (r == INVALID_HANDLE_VALUE)
    return base::Fail(base::WinError("open " + std::string(root), ::GetLastError()));
  const base::UniqueFd root_handle(r);
  const std::string real_root = finalPath(r);
  if (IsReparseTagNameSurrogate(reparseTag(r)) || real_root.empty() ||
      !isSubpath(root, real_root) || !isSubpath(real_root, root)) {
    return base::Fail(base::Errorf("{} escapa das raízes", target));
  }

  // The kind first, from the name: a directory or a device is never opened.
  WIN32_FILE_ATTRIBUTE_DATA attrs{};
  if (!::GetFileAttributesExW(longWide(path).c_str(), GetFileExInfoStandard, &attrs)) {
    return base::Fail(base::WinError("stat " + target, ::GetLastError()));
  }
  if ((attrs.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return f;
  if (before_open) before_open();

  // A final reparse point is opened as itself, never followed; the handle is then described by
  // what it is, and its final path must still lie in the root: a folder on the way swapped for
  // a junction or a link after the check shows there.
  HANDLE h = ::CreateFileW(longWide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::Fail(base::WinError("open " + target, ::GetLastError()));
  f.fd.Reset(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info)) {
    return base::Fail(base::Errorf("{} foi trocado durante a abertura", target));
  }
  switch (classifyWin(info.dwFileAttributes, reparseTag(h))) {
    case winKind::skip:
      f.fd.Reset();
      return f;
    case winKind::reopen: {
      // Its filter supplies the content only to an ordinary open of the same file.
      HANDLE again = ::ReOpenFile(h, GENERIC_READ, kShareAll, 0);
      if (again == INVALID_HANDLE_VALUE)
        return base::Fail(base::WinError("open " + target, ::GetLastError()));
      f.fd.Reset(again);
      break;
    }
    case winKind::regular:
      break;
  }
  const std::string real = finalPath(f.fd.Get());
  if (real.empty() || !isSubpath(real_root, real)) {
    return base::Fail(base::Errorf("{} escapa das raízes", real.empty() ? target : real));
  }

  f.regular = true;
  const fileStamp stamp = stampFrom(info);
  f.size = stamp.size;
  f.mtime_ns = stamp.mtime_ns;
  f.mtime_unix = stamp.mtime_ns >= 0 ? stamp.mtime_ns / 1'000'000'000
                                     : -((-stamp.mtime_ns + 999'999'999) / 1'000'000'000);
  return f;
}

base::Result<fileStamp> stampOf(const base::UniqueFd& fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(fd.Get(), &info))
    return base::Fail(base::WinError("stat", ::GetLastError()));
  return stampFrom(info);
}

const base::Error& ErrNoSafeReopen() {
  static const base::Error e =
      base::Error::Sentinel("the file cannot be reopened through its handle");
  return e;
}

}  // namespace mirevo::blobserve
