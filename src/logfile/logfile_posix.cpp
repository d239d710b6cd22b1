/*
 * Opens the log on POSIX systems, trying again when a signal interrupts the call.
 */
#include <fcntl.h>

#include <cerrno>

#include "logfile/platform.h"

namespace mirevo::logfile {

base::Result<base::UniqueFd> openAppend(const std::string& path) {
  base::UniqueFd fd;
  do {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    fd.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  } while (!fd.Valid() && errno == EINTR);
  if (!fd.Valid()) return base::Fail(base::OsError("open " + path, errno));
  return fd;
}

}  // namespace mirevo::logfile
