#include "lock/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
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

base::UniqueFd openRetry(const char* path, int flags, mode_t perm) {
  base::UniqueFd fd;
  do {
    fd.Reset(::open(path, flags | O_CLOEXEC, perm));
  } while (!fd.Valid() && errno == EINTR);
  return fd;
}

// Writes all of `content` to `fd` and closes it; the first error, reported for `path`.
base::Status writeAndClose(base::UniqueFd fd, const std::string& path, std::string_view content) {
  base::Status st = base::WriteAll(fd, content, path);
  if (base::Status closed = fd.Close(path); st && !closed) return closed;
  return st;
}

// Creates `path` empty and writes it afterwards: for file systems without hard links only,
// since the file can be read empty in between.
Result<bool> createThenWrite(const std::string& path, unsigned perm, std::string_view content) {
  base::UniqueFd fd =
      openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(perm));
  if (!fd.Valid()) {
    if (errno == EEXIST) return false;
    return Fail(Error::Os("open " + path, errno));
  }
  if (auto st = writeAndClose(std::move(fd), path, content); !st) {
    (void)base::RemoveIfExists(path);
    return Fail(st.error());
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
  base::UniqueFd fd =
      openRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(perm));
  if (!fd.Valid() && errno == EEXIST) {
    // Left behind by a crashed process that had our ID.
    (void)base::RemoveIfExists(tmp);
    fd = openRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(perm));
  }
  if (!fd.Valid()) return Fail(Error::Os("open " + path, errno));
  if (auto st = writeAndClose(std::move(fd), path, content); !st) {
    (void)base::RemoveIfExists(tmp);
    return Fail(st.error());
  }
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int e = errno;
  (void)base::RemoveIfExists(tmp);
  if (rc == 0) return true;
  if (e == EEXIST) return false;
  if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS) {
    return createThenWrite(path, perm, content);
  }
  return Fail(Error::Os("link " + path, e));
}

namespace {

// Only a runner writes the lock file, always as a small regular file: anything else in its
// place is never broken on its own, so the user is told what to do.
Error notRegular(const std::string& path) {
  return base::Errorf("lock file {} is not a regular file; remove it", path);
}

}  // namespace

Result<std::optional<FileSnapshot>> readIfExists(const std::string& path) {
  // O_NONBLOCK: opening a FIFO put in the lock's place would otherwise wait for a writer.
  const base::UniqueFd fd = openRetry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::optional<FileSnapshot>();
    if (errno == ELOOP) return Fail(notRegular(path));  // a link in the lock's place
    return Fail(Error::Os("open " + path, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error::Os("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(path));
  FileSnapshot snap;
  snap.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  char buf[kMaxLockFileBytes + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd.Get(), buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Os("read " + path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  snap.content.assign(buf, got);
  return std::optional<FileSnapshot>(std::move(snap));
}

#if !defined(__linux__)
std::optional<std::chrono::system_clock::time_point> processStartTime(std::int64_t) {
  return std::nullopt;
}
#endif

}  // namespace mirevo::lock
