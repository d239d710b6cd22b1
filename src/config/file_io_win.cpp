#include "config/file_io.h"

#include <windows.h>

#include <cerrno>
#include <string>

namespace mirevo::config {
namespace {

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The errno that best describes a Win32 error, so that callers can test IsNotExist.
int toErrno(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}

base::Error winError(const std::string& context, DWORD err) { return base::OsError(context, toErrno(err)); }

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isDir(const std::string& path) {
  DWORD a = GetFileAttributesW(wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

base::Result<std::string> readFile(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(winError("open " + path, GetLastError()));
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return base::Fail(winError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

base::Status MkdirAll(const std::string& path, mode_t) {
  if (isDir(path)) return {};
  std::string parent = parentDir(path);
  if (parent != path && parent != ".") {
    if (auto s = MkdirAll(parent, 0); !s) return s;
  }
  if (!CreateDirectoryW(wide(path).c_str(), nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && isDir(path)) return {};
    return base::Fail(winError("mkdir " + path, err));
  }
  return {};
}

base::Status writeFileMode(const std::string& path, std::string_view data, mode_t) {
  // Windows has no permission bits; the per-user profile directories are private already.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(winError("open " + path, GetLastError()));
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return base::Fail(winError("write " + path, err));
    }
    data.remove_prefix(n);
  }
  if (!CloseHandle(h)) return base::Fail(winError("close " + path, GetLastError()));
  return {};
}

base::Status renameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return base::Fail(winError("rename " + from + " " + to, GetLastError()));
  }
  return {};
}

base::Status removeFile(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return {};
    return base::Fail(winError("remove " + path, err));
  }
  return {};
}

base::Status chmodFile(const std::string&, mode_t) { return {}; }

std::string parentDir(const std::string& path) {
  auto pos = path.find_last_of("\\/");
  if (pos == std::string::npos) return ".";
  auto end = pos;
  while (end > 0 && isSep(path[end - 1])) --end;
  // Keep the root of a drive ("C:\") whole.
  if (end == 0 || (end == 2 && path[1] == ':')) return path.substr(0, pos + 1);
  return path.substr(0, end);
}

}  // namespace mirevo::config
