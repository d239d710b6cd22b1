#include <windows.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "scan/platform.h"

namespace mirevo::scan {

using base::Error;
using base::Fail;
using base::Result;

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// "context: <system message>" for a Win32 error code.
Error winError(std::string_view context, DWORD code) {
  char* msg = nullptr;
  const DWORD len = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&msg), 0, nullptr);
  std::string text = len ? std::string(msg, len) : fmt::format("Win32 error {}", code);
  if (msg) ::LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return Error(fmt::format("{}: {}", context, text));
}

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
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("open " + path, ::GetLastError()));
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
    return Fail(winError("read " + path_, ::GetLastError()));
  }
  return static_cast<std::size_t>(n);
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  Find find;
  find.h = ::FindFirstFileExW(widen(path + "\\*").c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (find.h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return out;  // an empty drive root has not even "."
    return Fail(winError("open " + path, e));
  }
  for (;;) {
    const bool dot = fd.cFileName[0] == L'.' &&
                     (fd.cFileName[1] == L'\0' || (fd.cFileName[1] == L'.' && fd.cFileName[2] == L'\0'));
    if (!dot) {
      DirEntry e;
      e.name = narrow(fd.cFileName);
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
      return Fail(winError("readdirent " + path, e));
    }
  }
  return out;
}

Result<bool> isDirectory(const std::string& path) {
  // Opening the path follows links, as a status query should.
  HANDLE h = ::CreateFileW(widen(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("stat " + path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  const DWORD err = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return Fail(winError("stat " + path, err));
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

base::Status probeDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  Find find;
  find.h = ::FindFirstFileExW(widen(path + "\\*").c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, 0);
  if (find.h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return {};
    return Fail(winError("open " + path, e));
  }
  return {};
}

int logicalCPUs() {
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace mirevo::scan
