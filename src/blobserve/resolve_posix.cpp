#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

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

namespace {

// Directories on the way are only searched, never read: O_PATH needs no read permission.
#ifdef O_PATH
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

int openAt(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

base::Result<openedFile> openInside(std::string_view root, std::string_view path) {
  auto rel = base::Rel(root, path);
  if (!rel) return base::Fail(rel.error());
  const std::string target(path);
  openedFile f;
  if (*rel == ".") return f;  // the root itself is no file to serve
  std::vector<std::string> names;
  for (std::size_t from = 0;;) {
    const std::size_t slash = rel->find('/', from);
    names.push_back(rel->substr(from, slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  for (const auto& name : names) {
    if (name.empty() || name == "." || name == "..") {
      return base::Fail(base::Errorf("{} escapa das raízes", target));
    }
  }

  base::UniqueFd dir(openAt(AT_FDCWD, std::string(root).c_str(), kWalkFlags));
  if (!dir.Valid()) return base::Fail(base::Error::Os("open " + std::string(root), errno));
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    base::UniqueFd next(openAt(dir.Get(), names[i].c_str(), kWalkFlags));
    if (!next.Valid()) return base::Fail(base::Error::Os("open " + target, errno));
    dir = std::move(next);
  }

  const std::string& name = names.back();
  struct stat checked {};
  if (::fstatat(dir.Get(), name.c_str(), &checked, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::Error::Os("stat " + target, errno));
  }
  if (!S_ISREG(checked.st_mode)) return f;
  f.fd.Reset(openAt(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.fd.Valid()) return base::Fail(base::Error::Os("open " + target, errno));
  struct stat st {};
  if (::fstat(f.fd.Get(), &st) != 0) return base::Fail(base::Error::Os("stat " + target, errno));
  if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino || !S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("{} foi trocado durante a abertura", target));
  }
  f.regular = true;
  f.size = static_cast<std::int64_t>(st.st_size);
  f.mtime_unix = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return f;
}

}  // namespace mirevo::blobserve
