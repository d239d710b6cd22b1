#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/paths.h"

namespace mirevo::base {
namespace {

// Closes the descriptor on every way out unless released.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write " + name, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Fills the already created, empty temporary file `fd`, makes it durable and renames it
// over `path`. Removes the temporary file when anything fails.
Status finishAtomic(int raw_fd, const std::string& tmp, const std::string& path,
                    std::string_view bytes, unsigned mode) {
  FdCloser fd(raw_fd);
  Status st = writeAll(raw_fd, bytes, tmp);
  if (st && ::fchmod(raw_fd, static_cast<mode_t>(mode)) != 0) st = Fail(OsError("chmod " + tmp, errno));
  if (st && ::fsync(raw_fd) != 0) st = Fail(OsError("sync " + tmp, errno));
  if (st && ::close(fd.release()) != 0) st = Fail(OsError("close " + tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Fail(OsError("rename " + tmp + " " + path, errno));
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Make the rename itself durable; the new content is already in place, so a directory
  // that cannot be synced (some file systems refuse) is not an error.
  const int dir = ::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::string tmp = path + ".tmp";
  // A leftover from an interrupted save is replaced; creating exclusively afterwards means a
  // link planted under the temporary name is never followed.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(OsError("remove " + tmp, errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(OsError("open " + tmp, errno));
  return finishAtomic(fd, tmp, path, bytes, mode);
}

Status WriteFileAtomicUnique(const std::string& path, std::string_view bytes, unsigned mode,
                             std::string_view prefix, std::string_view suffix) {
  std::string tmp = Join({Dir(path), std::string(prefix) + "XXXXXX" + std::string(suffix)});
  const int fd = ::mkstemps(tmp.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return Fail(OsError("create temporary file in " + Dir(path), errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return finishAtomic(fd, tmp, path, bytes, mode);
}

Status WriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  const int raw_fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (raw_fd < 0) return Fail(OsError("open " + path, errno));
  FdCloser fd(raw_fd);
  if (Status st = writeAll(raw_fd, bytes, path); !st) return st;
  if (::close(fd.release()) != 0) return Fail(OsError("close " + path, errno));
  return {};
}

}  // namespace mirevo::base
