#include <windows.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/win_util_win.h"
#include "scan/platform.h"

namespace mirevo::scan {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Whole Unix seconds of a FILETIME (100 ns ticks since 1601), rounded towards the past.
std::int64_t unixSeconds(const FILETIME& ft) {
  constexpr std::int64_t kEpochDiff = 116444736000000000LL;  // 1601 to 1970 in ticks
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                ft.dwLowDateTime) -
      kEpochDiff;
  std::int64_t secs = ticks / 10000000;
  if (ticks % 10000000 < 0) --secs;
  return secs;
}

struct Find {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Find() {
    if (h != INVALID_HANDLE_VALUE) ::FindClose(h);
  }
};

}  // namespace

Result<InputFile> InputFile::Open(const std::string& path) {
  HANDLE h = ::CreateFileW(base::Widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(base::WinError("open " + path, ::GetLastError()));
  return InputFile(path, reinterpret_cast<std::intptr_t>(h));
}

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

InputFile::~InputFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<std::size_t> InputFile::Read(std::span<std::byte> buf) {
  DWORD n = 0;
  const DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buf.data(), want, &n, nullptr)) {
    return Fail(base::WinError("read " + path_, ::GetLastError()));
  }
  return static_cast<std::size_t>(n);
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  Find find;
  find.h = ::FindFirstFileExW(base::Widen(path + "\\*").c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (find.h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return out;  // an empty drive root has not even "."
    return Fail(base::WinError("open " + path, e));
  }
  for (;;) {
    const bool dot = fd.cFileName[0] == L'.' &&
                     (fd.cFileName[1] == L'\0' || (fd.cFileName[1] == L'.' && fd.cFileName[2] == L'\0'));
    if (!dot) {
      DirEntry e;
      e.name = base::Narrow(fd.cFileName);
      const DWORD attrs = fd.dwFileAttributes;
      // Links and junctions are never followed. Other reparse points (cloud placeholders,
      // deduplicated files) are ordinary files and folders to the user.
      const bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
                        (fd.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                         fd.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
      if (link) {
        e.type = DirEntry::Type::other;
      } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        e.type = DirEntry::Type::directory;
      } else {
        e.type = (attrs & FILE_ATTRIBUTE_DEVICE) ? DirEntry::Type::other : DirEntry::Type::regular;
        e.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) |
                                           fd.nFileSizeLow);
        e.mtime_unix = unixSeconds(fd.ftLastWriteTime);
      }
      out.push_back(std::move(e));
    }
    if (!::FindNextFileW(find.h, &fd)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_NO_MORE_FILES) break;
      return Fail(base::WinError("readdirent " + path, e));
    }
  }
  return out;
}

Result<bool> isDirectory(const std::string& path) {
  // Opening the path follows links, as a status query should.
  HANDLE h = ::CreateFileW(base::Widen(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(base::WinError("stat " + path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  const DWORD err = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return Fail(base::WinError("stat " + path, err));
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

base::Status probeDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  Find find;
  find.h = ::FindFirstFileExW(base::Widen(path + "\\*").c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, 0);
  if (find.h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return {};
    return Fail(base::WinError("open " + path, e));
  }
  return {};
}

int logicalCPUs() {
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace mirevo::scan
