/*
 * Converts text between UTF-8 and UTF-16 and builds test scratch directories and files on top of
 * that. Paths are kept as UTF-8 and widened just before a system call takes them, so the ANSI code
 * page is not involved.
 */
#include "win_util.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "check.h"

namespace mirevo::wintest {

std::string Utf8(std::wstring_view w) {
  // The Win32 conversion fails on a zero length, so empty input is answered here.
  if (w.empty()) return {};
  // This first call only measures. With an explicit length no terminator is counted, so a lone
  // L"é" gives n = 2.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  wchar_t tmp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
  REQUIRE(n > 0 && n <= MAX_PATH);
  std::wstring base(tmp, n);
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  // Process IDs repeat (wine hands out the same few), and a folder an earlier run could not
  // remove may still stand: take the next name, as mkdtemp would.
  std::wstring dir;
  for (;;) {
    dir = base + Wide(fmt::format("\\mirevo ção 日本 {}-{}", ::GetCurrentProcessId(),
                                  counter.fetch_add(1)));
    if (::CreateDirectoryW(dir.c_str(), nullptr)) break;
    // Only a taken name earns another try; an error such as a missing parent would repeat for
    // every name.
    REQUIRE(::GetLastError() == ERROR_ALREADY_EXISTS);
  }
  path_ = Utf8(dir);
}

TempDir::~TempDir() {
  // The error_code overload reports a locked file here instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(Wide(path_)), ec);
}

std::string TempDir::Sub(std::string_view rel) const { return path_ + "\\" + std::string(rel); }

void WriteFileOrDie(const std::string& path, std::string_view content) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  REQUIRE(h != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  const BOOL ok =
      ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  ::CloseHandle(h);
  // Checked after the close, so a failed write does not leave the handle open.
  REQUIRE(ok && written == content.size());
}

}  // namespace mirevo::wintest
