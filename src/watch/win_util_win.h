#pragma once

// Small Win32 helpers shared by this area's _win.cpp files (never included elsewhere).

#include <windows.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace mirevo::watch {

// UTF-8 → UTF-16 for the wide-character API.
inline std::wstring widen(std::string_view s) {
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// "context: <system message>" for a Win32 error code.
inline base::Error winError(std::string_view context, DWORD code) {
  char* msg = nullptr;
  const DWORD len = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&msg), 0, nullptr);
  std::string text = len ? std::string(msg, len) : fmt::format("Win32 error {}", code);
  if (msg) ::LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return base::Error(fmt::format("{}: {}", context, text));
}

}  // namespace mirevo::watch
