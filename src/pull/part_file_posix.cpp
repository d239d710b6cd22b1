#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pull/platform.h"

namespace mirevo::pull {

base::Result<base::UniqueFd> createExclusive(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::OsError("open " + path, errno));
  return base::UniqueFd(fd);
}

base::Status syncFile(const base::UniqueFd& fd, const std::string& path) {
  if (::fsync(fd.Get()) != 0) return base::Fail(base::OsError("sync " + path, errno));
  return {};
}

base::Status renameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return base::Fail(base::OsError("rename " + from + " " + to, errno));
  }
#endif
  // File systems without the flag: a hard link also refuses an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::OsError("link " + from + " " + to, errno));
  }
  if (::unlink(from.c_str()) != 0) {
    return base::Fail(base::OsError("remove " + from, errno));
  }
  return {};
}

}  // namespace mirevo::pull
