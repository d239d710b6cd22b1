#include "base/atomic_file.h"

#include <windows.h>

#include <atomic>

#include <fmt/format.h>

#include "base/win_util_win.h"

namespace mirevo::base {
namespace {

// Closes the handle on every way out unless released.
class HandleCloser {
 public:
  explicit HandleCloser(HANDLE h) : h_(h) {}
  ~HandleCloser() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

Status writeAll(HANDLE h, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) return Fail(WinError("write " + name, ::GetLastError()));
    bytes.remove_prefix(n);
  }
  return {};
}

HANDLE createNew(const std::string& name) {
  return ::CreateFileW(Widen(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Fills the already created, empty temporary file, flushes it and moves it over `path` with
// write-through, so the replacement is on disk when this returns. Windows has no permission
// bits: the per-user profile directories are private already.
Status finishAtomic(HANDLE raw, const std::string& tmp, const std::string& path, std::string_view bytes) {
  HandleCloser h(raw);
  Status st = writeAll(raw, bytes, tmp);
  if (st && !::FlushFileBuffers(raw)) st = Fail(WinError("sync " + tmp, ::GetLastError()));
  if (st && !::CloseHandle(h.release())) st = Fail(WinError("close " + tmp, ::GetLastError()));
  if (st && !::MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    st = Fail(WinError("rename " + tmp + " " + path, ::GetLastError()));
  }
  if (!st) {
    if (HANDLE left = h.release(); left != INVALID_HANDLE_VALUE) ::CloseHandle(left);
    ::DeleteFileW(Widen(tmp).c_str());
  }
  return st;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned) {
  const std::string tmp = path + ".tmp";
  // A leftover from an interrupted save is replaced.
  if (!::DeleteFileW(Widen(tmp).c_str())) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return Fail(WinError("remove " + tmp, err));
  }
  HANDLE h = createNew(tmp);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinError("open " + tmp, ::GetLastError()));
  return finishAtomic(h, tmp, path, bytes);
}

Status WriteFileAtomicUnique(const std::string& path, std::string_view bytes, unsigned,
                             std::string_view prefix, std::string_view suffix) {
  static std::atomic<unsigned> seq{0};
  const std::string dir = [&] {
    const auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
  }();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned salt = static_cast<unsigned>(::GetCurrentProcessId()) * 2654435761u ^
                          static_cast<unsigned>(::GetTickCount64()) ^ (seq++ * 40503u);
    const std::string tmp = fmt::format("{}\\{}{:06x}{}", dir, prefix, salt & 0xffffffu, suffix);
    HANDLE h = createNew(tmp);
    if (h != INVALID_HANDLE_VALUE) return finishAtomic(h, tmp, path, bytes);
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      return Fail(WinError("create temporary file in " + dir, err));
    }
  }
  return Fail(Errorf("create temporary file in {}: no free name", dir));
}

Status WriteFile(const std::string& path, std::string_view bytes, unsigned) {
  HANDLE raw = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
  if (raw == INVALID_HANDLE_VALUE) return Fail(WinError("open " + path, ::GetLastError()));
  HandleCloser h(raw);
  if (Status st = writeAll(raw, bytes, path); !st) return st;
  if (!::CloseHandle(h.release())) return Fail(WinError("close " + path, ::GetLastError()));
  return {};
}

}  // namespace mirevo::base
