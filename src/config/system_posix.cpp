/*
 * Asks the operating system for the host name and for the running program's path, turning errno
 * into an error.
 */
#include "config/system.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace mirevo::config {

base::Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return base::Fail(base::OsError("gethostname", errno));
  std::string name(buf);
  if (name.empty()) return base::Fail("empty host name");
  return name;
}

base::Result<std::string> ExecutablePath() {
  // /proc/self/exe names the executable even when it was started through a symbolic link.
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(base::OsError("readlink /proc/self/exe", errno));
    // readlink neither terminates the text nor reports truncation, so a completely filled buffer
    // may hold a cut path; it is doubled and read again.
    if (static_cast<std::size_t>(n) < buf.size())
      return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace mirevo::config
