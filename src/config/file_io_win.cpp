#include "config/file_io.h"

#include <windows.h>

#include <cerrno>
#include <string>

#include "base/win_util_win.h"

namespace mirevo::config {

base::Result<std::string> readFile(const std::string& path) {
  HANDLE h = CreateFileW(base::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::WinError("open " + path, GetLastError()));
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return base::Fail(base::WinError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

base::Status writeFileMode(const std::string& path, std::string_view data, mode_t) {
  // Windows has no permission bits; the per-user profile directories are private already.
  HANDLE h = CreateFileW(base::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::WinError("open " + path, GetLastError()));
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return base::Fail(base::WinError("write " + path, err));
    }
    data.remove_prefix(n);
  }
  if (!CloseHandle(h)) return base::Fail(base::WinError("close " + path, GetLastError()));
  return {};
}

base::Status renameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(base::Widen(from).c_str(), base::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return base::Fail(base::WinError("rename " + from + " " + to, GetLastError()));
  }
  return {};
}

base::Status removeFile(const std::string& path) {
  if (!DeleteFileW(base::Widen(path).c_str())) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return {};
    return base::Fail(base::WinError("remove " + path, err));
  }
  return {};
}

base::Status chmodFile(const std::string&, mode_t) { return {}; }

}  // namespace mirevo::config
