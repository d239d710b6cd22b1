/*
 * Tests stderr for a character device and fetches the process ID through Win32.
 */
#include <windows.h>

#include "cli/watch.h"

namespace mirevo::cli {

bool stderrIsConsole() {
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  // GetStdHandle returns null when no stderr is attached and INVALID_HANDLE_VALUE on failure; both
  // give false.
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR;
}

std::int64_t processID() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

}  // namespace mirevo::cli
