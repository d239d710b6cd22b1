/*
 * Reads, writes, closes and removes files through POSIX calls, turning failures into errors that
 * carry errno and the name given. ReadFile opens a file and passes it to ReadAll, which gathers
 * blocks until end of file; WriteAll loops until no byte is left. An open, read or write
 * interrupted by a signal is repeated.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mirevo::base {

void UniqueFd::Reset(Native h) {
  // Not retried on EINTR: Linux closes the descriptor whatever close returns.
  if (Valid()) ::close(Get());
  raw_ = toRaw(h);
}

Status UniqueFd::Close(std::string_view name) {
  if (!Valid()) return {};
  if (::close(Release()) != 0) return Fail(OsError("close " + std::string(name), errno));
  return {};
}

Result<std::string> ReadAll(const UniqueFd& fd, std::string_view name) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read " + std::string(name), errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd;
  do {
    // Each pass starts with fd invalid, so Reset closes nothing and errno is still the one open
    // left when the loop tests it.
    fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd.Valid() && errno == EINTR);
  if (!fd.Valid()) return Fail(OsError("open " + path, errno));
  return ReadAll(fd, path);
}

Status WriteAll(const UniqueFd& fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write " + std::string(name), errno));
    }
    // write may accept fewer bytes than offered: if 3 of 10 are taken, the next pass offers the
    // other 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(OsError("remove " + path, errno));
  return {};
}

}  // namespace mirevo::base
