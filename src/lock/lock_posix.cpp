#include "lock/lock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lock/platform.h"

namespace mirevo::lock {

using base::Error;
using base::Fail;
using base::Result;

std::int64_t currentPid() { return static_cast<std::int64_t>(::getpid()); }

bool Alive(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM: the process exists but belongs to someone else.
  return errno == EPERM;
}

namespace {

int openRetry(const char* path, int flags, mode_t perm) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of `content` to `fd` and closes it; the first error, reported for `path`.
std::optional<Error> writeAndClose(int fd, const std::string& path, std::string_view content) {
  std::optional<Error> err;
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::Os("write " + path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = Error::Os("close " + path, errno);
  return err;
}

// Creates `path` empty and writes it afterwards: for file systems without hard links only,
// since the file can be read empty in between.
Result<bool> createThenWrite(const std::string& path, unsigned perm, std::string_view content) {
  const int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(perm));
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return Fail(Error::Os("open " + path, errno));
  }
  if (auto err = writeAndClose(fd, path, content)) {
    ::unlink(path.c_str());
    return Fail(*err);
  }
  return true;
}

}  // namespace

Result<bool> createExclusive(const std::string& path, unsigned perm, std::string_view content) {
  // The file must never be seen under its name before its content is complete: a competitor
  // reading the lock file empty takes it for a garbled lock, breaks it and takes the lock while
  // we go on believing we hold it. So the content is written under a private name first and
  // then linked into place, which fails when the name exists.
  static std::atomic<unsigned> seq{0};
  const std::string tmp = fmt::format("{}.{}-{}.tmp", path, ::getpid(), seq++);
  int fd = openRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(perm));
  if (fd < 0 && errno == EEXIST) {
    // Left behind by a crashed process that had our ID.
    ::unlink(tmp.c_str());
    fd = openRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(perm));
  }
  if (fd < 0) return Fail(Error::Os("open " + path, errno));
  if (auto err = writeAndClose(fd, path, content)) {
    ::unlink(tmp.c_str());
    return Fail(*err);
  }
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int e = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (e == EEXIST) return false;
  if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS) {
    return createThenWrite(path, perm, content);
  }
  return Fail(Error::Os("link " + path, e));
}

Result<std::optional<FileSnapshot>> readIfExists(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<FileSnapshot>();
    return Fail(Error::Os("open " + path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(Error::Os("stat " + path, e));
  }
  FileSnapshot snap;
  snap.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  std::string& out = snap.content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Fail(Error::Os("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<FileSnapshot>(std::move(snap));
}

#if !defined(__linux__)
std::optional<std::chrono::system_clock::time_point> processStartTime(std::int64_t) { return std::nullopt; }
#endif

}  // namespace mirevo::lock
