/*
 * Reads, writes, closes and removes files through Win32 handles, turning failures into errors
 * built from GetLastError and the name given. ReadFile opens an existing file and passes it to
 * ReadAll, which gathers blocks of up to 8192 bytes; WriteAll sends the buffer in bounded chunks
 * until none is left.
 */
#include "base/file.h"

#include <windows.h>

#include "base/win_util_win.h"

namespace mirevo::base {

void UniqueFd::Reset(Native h) {
  if (Valid()) ::CloseHandle(Get());
  raw_ = toRaw(h);
}

Status UniqueFd::Close(std::string_view name) {
  if (!Valid()) return {};
  if (!::CloseHandle(Release()))
    return Fail(WinError("close " + std::string(name), ::GetLastError()));
  return {};
}

Result<std::string> ReadAll(const UniqueFd& fd, std::string_view name) {
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(fd.Get(), buf, sizeof buf, &n, nullptr)) {
      return Fail(WinError("read " + std::string(name), ::GetLastError()));
    }
    // For a file, a successful read of zero bytes marks the end.
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<std::string> ReadFile(const std::string& path) {
  // The share flags let other processes read, write, rename or delete the file while it is open
  // here.
  UniqueFd fd(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!fd.Valid()) return Fail(WinError("open " + path, ::GetLastError()));
  return ReadAll(fd, path);
}

Status WriteAll(const UniqueFd& fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length: larger buffers go in pieces.
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(fd.Get(), bytes.data(), chunk, &n, nullptr)) {
      return Fail(WinError("write " + std::string(name), ::GetLastError()));
    }
    // Advances by the count written, so a 3 GiB buffer takes three passes when each 1 GiB chunk is
    // written whole.
    bytes.remove_prefix(n);
  }
  return {};
}

Status RemoveIfExists(const std::string& path) {
  if (!::DeleteFileW(Widen(path).c_str())) {
    // Saved at once, because later calls may replace the thread's last error.
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
      return Fail(WinError("remove " + path, err));
  }
  return {};
}

}  // namespace mirevo::base
