/*
 * Tests stderr for a character device and fetches the process ID through POSIX.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "cli/watch.h"

namespace mirevo::cli {

bool stderrIsConsole() {
  struct stat st {};
  // A closed stderr makes fstat fail, giving false.
  return ::fstat(STDERR_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

std::int64_t processID() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace mirevo::cli
