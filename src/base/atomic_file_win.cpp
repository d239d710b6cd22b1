/*
 * Writes whole files through Win32 handles, either by replacement or in place. Both atomic writers
 * create a new temporary file beside the target and hand it to finishAtomic, which writes,
 * flushes, closes and moves it, or deletes it when a step fails. They differ in the temporary
 * name: one fixed, the other salted and retried on collision. WriteFile truncates the target
 * itself.
 */
#include "base/atomic_file.h"

#include <windows.h>

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/win_util_win.h"

namespace mirevo::base {
namespace {

// CREATE_NEW fails when the name exists, which the retry loop below relies on. Share mode 0 keeps
// other opens out while the handle is open.
HANDLE createNew(const std::string& name) {
  return ::CreateFileW(Widen(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Fills the already created, empty temporary file, flushes it and moves it over `path` with
// write-through, so the replacement is on disk when this returns. Windows has no permission
// bits: the per-user profile directories are private already.
Status finishAtomic(UniqueFd h, const std::string& tmp, const std::string& path,
                    std::string_view bytes) {
  Status st = WriteAll(h, bytes, tmp);
  if (st && !::FlushFileBuffers(h.Get())) st = Fail(WinError("sync " + tmp, ::GetLastError()));
  // Must precede the move: the handle shares no delete access, so renaming the file while it is
  // open would fail.
  if (st) st = h.Close(tmp);
  if (st && !::MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    st = Fail(WinError("rename " + tmp + " " + path, ::GetLastError()));
  }
  if (!st) {
    // After a failed write or flush the handle is still open and would block the deletion.
    h.Reset();
    (void)RemoveIfExists(tmp);
  }
  return st;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned) {
  const std::string tmp = path + ".tmp";
  // A leftover from an interrupted save is replaced.
  if (Status st = RemoveIfExists(tmp); !st) return st;
  UniqueFd h(createNew(tmp));
  if (!h.Valid()) return Fail(WinError("open " + tmp, ::GetLastError()));
  return finishAtomic(std::move(h), tmp, path, bytes);
}

Status WriteFileAtomicUnique(const std::string& path, std::string_view bytes, unsigned,
                             std::string_view prefix, std::string_view suffix) {
  // Shared by all threads, so calls within one clock tick still get different salts.
  static std::atomic<unsigned> seq{0};
  const std::string dir = [&] {
    // "C:\a\b.txt" gives "C:\a"; a bare "b.txt" gives ".".
    const auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
  }();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned salt = static_cast<unsigned>(::GetCurrentProcessId()) * 2654435761u ^
                          static_cast<unsigned>(::GetTickCount64()) ^ (seq++ * 40503u);
    // Only the low 24 bits are used: salt 0x12345678 becomes "345678".
    const std::string tmp = fmt::format("{}\\{}{:06x}{}", dir, prefix, salt & 0xffffffu, suffix);
    UniqueFd h(createNew(tmp));
    if (h.Valid()) return finishAtomic(std::move(h), tmp, path, bytes);
    const DWORD err = ::GetLastError();
    // Only a taken name is worth another try; other errors are returned at once.
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      return Fail(WinError("create temporary file in " + dir, err));
    }
  }
  return Fail(Errorf("create temporary file in {}: no free name", dir));
}

Status WriteFile(const std::string& path, std::string_view bytes, unsigned) {
  UniqueFd h(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return Fail(WinError("open " + path, ::GetLastError()));
  if (Status st = WriteAll(h, bytes, path); !st) return st;
  return h.Close(path);
}

}  // namespace mirevo::base
