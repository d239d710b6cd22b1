#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/paths.h"
#include "blobserve/platform.h"

namespace mirevo::blobserve {

std::string joinClean(std::string_view root, std::string_view rel) {
  return base::Join({root, rel});
}

std::string cleanPath(std::string_view path) { return base::Clean(path); }

base::Result<std::string> resolveLinks(std::string_view path) { return base::EvalSymlinks(path); }

bool isSubpath(std::string_view parent, std::string_view child) {
  auto rel = base::Rel(parent, child);
  if (!rel) return false;
  if (*rel == ".") return true;
  return !(*rel == ".." || rel->starts_with("../"));
}

base::Result<openedFile> openNoFollow(const std::string& path) {
  openedFile f;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::Error::Os("open " + path, errno));
  f.fd.Reset(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::Os("stat " + path, errno));
  f.regular = S_ISREG(st.st_mode);
  f.size = static_cast<std::int64_t>(st.st_size);
  f.mtime_unix = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return f;
}

}  // namespace mirevo::blobserve
