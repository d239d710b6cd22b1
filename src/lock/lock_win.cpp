#include "lock/lock.h"

#include <windows.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/win_util_win.h"
#include "lock/platform.h"

namespace mirevo::lock {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// FILETIME counts 100 ns intervals since 1601-01-01; the Unix epoch is 11644473600 s later.
std::chrono::system_clock::time_point wallTime(const FILETIME& ft) {
  const std::int64_t ticks =
      (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const std::chrono::nanoseconds since_unix((ticks - 116444736000000000LL) * 100);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_unix));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> processStartTime(std::int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFll) return std::nullopt;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool ok = ::GetProcessTimes(h, &created, &exited, &kernel, &user) != 0;
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return wallTime(created);
}

std::int64_t currentPid() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

bool Alive(std::int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
  ProcessQuery q;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    switch (::GetLastError()) {
      case ERROR_ACCESS_DENIED:
        q.open = ProcessQuery::Open::access_denied;
        break;
      case ERROR_INVALID_PARAMETER:
        q.open = ProcessQuery::Open::invalid_parameter;
        break;
      default:
        q.open = ProcessQuery::Open::other_error;
        break;
    }
    return AliveFromQuery(q);
  }
  DWORD code = 0;
  q.exit_code_read = ::GetExitCodeProcess(h, &code) != 0;
  q.exit_code = code;
  ::CloseHandle(h);
  return AliveFromQuery(q);
}

Result<bool> createExclusive(const std::string& path, unsigned /*perm*/, std::string_view content) {
  // The file must never be seen under its name before its content is complete: a competitor
  // reading the lock file empty takes it for a garbled lock, breaks it and takes the lock while
  // we go on believing we hold it. So the content is written under a private name first and
  // then renamed into place without replacing, which fails when the name exists.
  static std::atomic<unsigned> seq{0};
  const std::string tmp = fmt::format("{}.{}-{}.tmp", path, ::GetCurrentProcessId(), seq++);
  const std::wstring wpath = base::Widen(path);
  const std::wstring wtmp = base::Widen(tmp);
  // CREATE_ALWAYS: a file of that name can only be the leftover of a crashed process.
  base::UniqueFd h(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return Fail(base::WinError("open " + path, ::GetLastError()));
  base::Status st = base::WriteAll(h, content, path);
  if (base::Status closed = h.Close(path); st && !closed) st = closed;
  if (!st) {
    (void)base::RemoveIfExists(tmp);
    return Fail(st.error());
  }
  if (::MoveFileExW(wtmp.c_str(), wpath.c_str(), 0)) return true;
  const DWORD e = ::GetLastError();
  (void)base::RemoveIfExists(tmp);
  if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return false;
  return Fail(base::WinError("rename " + path, e));
}

Result<std::optional<FileSnapshot>> readIfExists(const std::string& path) {
  const base::UniqueFd h(::CreateFileW(base::Widen(path).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
      return std::optional<FileSnapshot>();
    return Fail(base::WinError("open " + path, e));
  }
  FileSnapshot snap;
  FILETIME written{};
  if (!::GetFileTime(h.Get(), nullptr, nullptr, &written))
    return Fail(base::WinError("stat " + path, ::GetLastError()));
  snap.mtime = wallTime(written);
  // A lock file is a few bytes: read no more than one past the longest, so whatever else sits
  // at its name reads as garbled without being loaded whole.
  char buf[kMaxLockFileBytes + 1];
  DWORD got = 0;
  while (got < sizeof buf) {
    DWORD n = 0;
    if (!::ReadFile(h.Get(), buf + got, static_cast<DWORD>(sizeof buf - got), &n, nullptr)) {
      return Fail(base::WinError("read " + path, ::GetLastError()));
    }
    if (n == 0) break;
    got += n;
  }
  snap.content.assign(buf, got);
  return std::optional<FileSnapshot>(std::move(snap));
}

}  // namespace mirevo::lock
