#include "config/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace mirevo::config
