#include "disk/disk.h"

#include <windows.h>

#include <string>

#include <fmt/format.h>

namespace mirevo::disk {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

base::Error winError(DWORD code) {
  char* msg = nullptr;
  const DWORD len = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&msg), 0, nullptr);
  std::string text = len ? std::string(msg, len) : fmt::format("Win32 error {}", code);
  if (msg) ::LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return base::Error(std::move(text));
}

}  // namespace

base::Result<Volume> QueryVolume(const std::string& path) {
  // The free-space query accepts only directories, while the entry measured may be a file:
  // ask for the mount point of the volume that holds it instead.
  wchar_t volume[MAX_PATH + 1];
  if (!::GetVolumePathNameW(widen(path).c_str(), volume, MAX_PATH + 1)) {
    return base::Fail(winError(::GetLastError()));
  }
  ULARGE_INTEGER free_to_caller{}, total{}, total_free{};
  // The first figure honours per-user quotas, unlike the volume's total free bytes.
  if (!::GetDiskFreeSpaceExW(volume, &free_to_caller, &total, &total_free)) {
    return base::Fail(winError(::GetLastError()));
  }
  return Volume{static_cast<std::int64_t>(total.QuadPart),
                static_cast<std::int64_t>(free_to_caller.QuadPart)};
}

}  // namespace mirevo::disk
