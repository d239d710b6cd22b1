#include "config/system.h"

#include <windows.h>

#include <string>
#include <vector>

namespace mirevo::config {
namespace {

std::string toUtf8(const wchar_t* s, int len) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

base::Result<std::string> HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::vector<wchar_t> buf(size + 1);
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
    return base::Fail(base::Errorf("GetComputerNameExW failed: error {}", GetLastError()));
  }
  if (size == 0) return base::Fail("empty host name");
  return toUtf8(buf.data(), static_cast<int>(size));
}

base::Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(base::Errorf("GetModuleFileNameW failed: error {}", GetLastError()));
    if (n < buf.size()) return toUtf8(buf.data(), static_cast<int>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace mirevo::config
