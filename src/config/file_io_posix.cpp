#include "config/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/context.h"

namespace mirevo::config {

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OsError("open " + path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(base::OsError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // Closing the descriptor drops the flock.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

base::Result<FileLock> lockFile(const std::string& path, std::chrono::milliseconds patience,
                                const base::Clock& clock) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::OsError("open " + path, errno));
  FileLock lock(fd);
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
