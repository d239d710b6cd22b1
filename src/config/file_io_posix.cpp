#include "config/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/context.h"

namespace mirevo::config {

base::Result<FileLock> lockFile(const std::string& path, std::chrono::milliseconds patience,
                                const base::Clock& clock) {
  base::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file.Valid()) return base::Fail(base::OsError("open " + path, errno));
  const int fd = file.Get();
  FileLock lock(std::move(file));
  // flock belongs to the open file description, so it also excludes other threads of this
  // process (each opens its own). Polled rather than blocking, so that a holder that hangs
  // cannot hang us.
  const auto give_up = clock.Monotonic() + patience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Fail(base::OsError("lock " + path, errno));
    if (clock.Monotonic() >= give_up) {
      return base::Fail(base::Errorf("{} is held by another process", path));
    }
    (void)clock.After(pause).Recv(base::Context::Background());
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

base::Result<std::string> readRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes nothing for the
  // reading of a regular file.
  base::UniqueFd fd;
  do {
    fd.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } while (!fd.Valid() && errno == EINTR);
  if (!fd.Valid()) return base::Fail(base::OsError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::OsError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(base::OsError("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("read {}: not a regular file", path));
  return base::ReadAll(fd, path);
}

}  // namespace mirevo::config
