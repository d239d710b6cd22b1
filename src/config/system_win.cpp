/*
 * Answers the host name and executable path queries through wide-character Win32 calls, converting
 * the results with base::Narrow.
 */
#include "config/system.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/win_util_win.h"

namespace mirevo::config {

base::Result<std::string> HostName() {
  DWORD size = 0;
  // With no buffer this call only stores the needed length in size; the second call does the real
  // check and sets size to the length without the terminator.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::vector<wchar_t> buf(size + 1);
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
    return base::Fail(base::Errorf("GetComputerNameExW failed: error {}", GetLastError()));
  }
  if (size == 0) return base::Fail("empty host name");
  return base::Narrow(std::wstring_view(buf.data(), size));
}

base::Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0)
      return base::Fail(base::Errorf("GetModuleFileNameW failed: error {}", GetLastError()));
    // A truncated path returns the full buffer size, so only a smaller count is complete;
    // otherwise 260 grows to 520 and so on.
    if (n < buf.size()) return base::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace mirevo::config
