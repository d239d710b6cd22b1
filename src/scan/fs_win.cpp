#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/quote.h"
#include "base/win_util_win.h"
#include "scan/platform.h"

namespace mirevo::scan {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Unix nanoseconds of a time in 100 ns ticks since 1601.
std::int64_t unixNs(std::int64_t ticks) {
  constexpr std::int64_t kEpochDiff = 116444736000000000LL;  // 1601 to 1970 in ticks
  return (ticks - kEpochDiff) * 100;
}

std::int64_t ticksOf(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                   ft.dwLowDateTime);
}

// The wide form of a path that is not limited to MAX_PATH.
std::wstring longWide(const std::string& path) {
  return base::Widen(base::ExtendedLengthPathWindows(path));
}

std::string shown(const std::string& path) { return base::QuoteIfUnprintable(path); }

// Whether the handle's file is a link or junction (a reparse point that names another file).
bool isNameSurrogate(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         IsReparseTagNameSurrogate(tag.ReparseTag);
}

}  // namespace

// ---- InputFile ----

Result<InputFile> InputFile::Open(const std::string& path) {
  // The reparse point itself is opened, so a link or junction is seen instead of followed.
  base::UniqueFd f(
      ::CreateFileW(longWide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!f.Valid()) {
    return Fail(base::WinError("open " + shown(path), ::GetLastError()));
  }
  if (isNameSurrogate(f.Get())) return Fail(ErrChanged());
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(f.Get(), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !base::IsPlaceholderAttributesWindows(info.dwFileAttributes)) {
    // Another kind of reparse point (a deduplicated file, a cloud file present here): its
    // filter supplies the content only to an ordinary open of the same file.
    HANDLE again = ::ReOpenFile(f.Get(), GENERIC_READ, kShareAll, FILE_FLAG_SEQUENTIAL_SCAN);
    if (again == INVALID_HANDLE_VALUE) {
      return Fail(base::WinError("open " + shown(path), ::GetLastError()));
    }
    f.Reset(again);
  }
  return InputFile(path, std::move(f));
}

Result<std::size_t> InputFile::Read(std::span<std::byte> buf) {
  DWORD n = 0;
  const DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
  if (!::ReadFile(file_.Get(), buf.data(), want, &n, nullptr)) {
    return Fail(base::WinError("read " + shown(path_), ::GetLastError()));
  }
  return static_cast<std::size_t>(n);
}

Result<FileInfo> InputFile::Stat() const {
  const HANDLE h = file_.Get();
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    return Fail(base::WinError("fstat " + shown(path_), ::GetLastError()));
  }
  const DWORD attrs = info.dwFileAttributes;
  FileInfo fi;
  fi.regular = ::GetFileType(h) == FILE_TYPE_DISK &&
               !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
  fi.placeholder = base::IsPlaceholderAttributesWindows(attrs);
  fi.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                      info.nFileSizeLow);
  fi.mtime_ns = unixNs(ticksOf(info.ftLastWriteTime));
  fi.id = FileID{info.dwVolumeSerialNumber,
                 (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return fi;
}

// ---- Dir ----

namespace {

// Opens directory `path` itself (a link or junction is refused with `refused`), and reads
// its volume serial number.
Result<std::pair<base::UniqueFd, std::uint64_t>> openDir(const std::string& path,
                                                         const Error& refused) {
  base::UniqueFd d(::CreateFileW(
      longWide(path).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!d.Valid()) {
    return Fail(base::WinError("open " + shown(path), ::GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(d.Get(), &info)) {
    return Fail(base::WinError("open " + shown(path), ::GetLastError()));
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || isNameSurrogate(d.Get()))
    return Fail(refused);
  return std::pair{std::move(d), static_cast<std::uint64_t>(info.dwVolumeSerialNumber)};
}

}  // namespace

Result<Dir::Ref> Dir::OpenRoot(const std::string& path) {
  auto d = openDir(path, Error("not a directory"));
  if (!d) return Fail(d.error());
  return Ref(new Dir(path, std::move(d->first), d->second, {}));
}

Result<Dir::Ref> Dir::OpenSub(const std::string&, std::string path) const {
  auto d = openDir(path, ErrChanged());
  if (!d) return Fail(d.error());
  return Ref(new Dir(std::move(path), std::move(d->first), d->second, {}));
}

namespace {

// Reads the directory's entries in batches through its handle; `each` returns false to stop.
// ERROR_NO_MORE_FILES ends the listing without an error.
template <typename Fn>
base::Status eachEntry(HANDLE h, const std::string& path, Fn&& each) {
  std::vector<std::uint64_t> words(8 * 1024);  // 64 KiB, aligned for the records
  auto* const buf = reinterpret_cast<std::byte*>(words.data());
  const DWORD size = static_cast<DWORD>(words.size() * sizeof(std::uint64_t));
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(h, cls, buf, size)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_NO_MORE_FILES || e == ERROR_FILE_NOT_FOUND) return {};
      return Fail(base::WinError("readdirent " + shown(path), e));
    }
    cls = FileIdBothDirectoryInfo;
    for (std::size_t off = 0;;) {
      const auto* fi = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf + off);
      if (!each(*fi)) return {};
      if (fi->NextEntryOffset == 0) break;
      off += fi->NextEntryOffset;
    }
  }
}

bool isDotOrDotDot(std::wstring_view n) { return n == L"." || n == L".."; }

}  // namespace

Result<std::vector<DirEntry>> Dir::List() const {
  std::vector<DirEntry> out;
  auto st = eachEntry(dir_.Get(), path_, [&](const FILE_ID_BOTH_DIR_INFO& fi) {
    const std::wstring_view wname(fi.FileName, fi.FileNameLength / sizeof(WCHAR));
    if (isDotOrDotDot(wname)) return true;
    DirEntry e;
    e.name = base::Narrow(wname);
    const DWORD attrs = fi.FileAttributes;
    // For a reparse point the extended-attribute size field holds its tag. Links and
    // junctions are never followed; other reparse points are ordinary files and folders.
    const bool link =
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(fi.EaSize);
    if (link || (attrs & FILE_ATTRIBUTE_DEVICE)) {
      e.type = DirEntry::Type::other;
    } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      e.type = DirEntry::Type::directory;
    } else {
      e.type = base::IsPlaceholderAttributesWindows(attrs) ? DirEntry::Type::placeholder
                                                           : DirEntry::Type::regular;
      e.seen = Seen{fi.EndOfFile.QuadPart, unixNs(fi.LastWriteTime.QuadPart),
                    FileID{device_, static_cast<std::uint64_t>(fi.FileId.QuadPart)}};
    }
    out.push_back(std::move(e));
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

base::Status Dir::ProbeList() const {
  return eachEntry(dir_.Get(), path_, [](const FILE_ID_BOTH_DIR_INFO&) { return false; });
}

// Listing a folder on Windows needs the same right as looking into it.
base::Status Dir::ProbeEnter() const { return {}; }

Result<InputFile> Dir::OpenFile(const std::string&, std::string path) const {
  return InputFile::Open(path);
}

// ---- Other calls ----

Result<bool> isDirectory(const std::string& path) {
  const base::UniqueFd h(::CreateFileW(longWide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (!h.Valid()) {
    return Fail(base::WinError("stat " + shown(path), ::GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.Get(), &info)) {
    return Fail(base::WinError("stat " + shown(path), ::GetLastError()));
  }
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isNameSurrogate(h.Get());
}

// Handles have no per-process limit of this kind: only memory bounds them.
std::size_t openFolderBudget() { return 1 << 15; }

int logicalCPUs() {
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace mirevo::scan
