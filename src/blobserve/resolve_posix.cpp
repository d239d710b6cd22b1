#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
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

// Never blocks on a pipe, never becomes a controlling terminal, never follows a link.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

#ifdef O_PATH
constexpr int kRefFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// Reopens for reading the very inode `ref` holds, through its entry in `fd_dir`. Without that
// entry (no /proc) the only way left is a second lookup by name, which would open whatever has
// been put there since (a pipe, a device): the file is refused instead.
base::Result<base::UniqueFd> reopenForReading(int ref, std::string_view fd_dir,
                                              const std::string& target) {
  const std::string self = std::string(fd_dir) + "/" + std::to_string(ref);
  base::UniqueFd fd(openAt(AT_FDCWD, self.c_str(), kReadFlags & ~O_NOFOLLOW));
  if (fd.Valid()) return fd;
  if (errno == ENOENT || errno == ENOTDIR) {
    return base::Fail(base::Error::Wrap("open " + target, ErrNoSafeReopen()));
  }
  return base::Fail(base::Error::Os("open " + target, errno));
}
#endif

}  // namespace

namespace {

// Opens the directory `path` (resolved, so free of links) from "/" down, one element at a time
// without following a link: an ancestor swapped for a link since it was resolved is refused.
base::Result<base::UniqueFd> openResolvedDir(std::string_view path) {
  if (!path.starts_with('/')) return base::Fail(base::Errorf("{}: not an absolute path", path));
  const std::string whole(path);
  base::UniqueFd dir(openAt(AT_FDCWD, "/", kWalkFlags));
  if (!dir.Valid()) return base::Fail(base::Error::Os("open /", errno));
  for (std::size_t from = 1; from < path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string name(path.substr(from, slash - from));
    from = slash + 1;
    if (name.empty()) continue;
    base::UniqueFd next(openAt(dir.Get(), name.c_str(), kWalkFlags));
    if (!next.Valid()) return base::Fail(base::Error::Os("open " + whole, errno));
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

base::Result<openedFile> openInside(std::string_view root, std::string_view path,
                                    const std::function<void()>& before_open,
                                    std::string_view fd_dir) {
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

  auto dir = openResolvedDir(root);
  if (!dir) return base::Fail(dir.error());
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    base::UniqueFd next(openAt(dir->Get(), names[i].c_str(), kWalkFlags));
    if (!next.Valid()) return base::Fail(base::Error::Os("open " + target, errno));
    *dir = std::move(next);
  }

#ifndef O_PATH
  // No reference can be taken without opening the file, which would open a pipe or a device.
  (void)before_open;
  (void)fd_dir;
  return base::Fail(base::Error::Wrap("open " + target, ErrNoSafeReopen()));
#else
  // The last element is first taken as a reference only: that opens no pipe or device and
  // follows no link, and its kind is read from it.
  const std::string& name = names.back();
  base::UniqueFd ref(openAt(dir->Get(), name.c_str(), kRefFlags));
  if (!ref.Valid()) return base::Fail(base::Error::Os("open " + target, errno));
  struct stat checked {};
  if (::fstat(ref.Get(), &checked) != 0)
    return base::Fail(base::Error::Os("stat " + target, errno));
  if (!S_ISREG(checked.st_mode)) return f;
  if (before_open) before_open();
  // Reopened for reading through the reference, so no name is looked up again.
  auto reopened = reopenForReading(ref.Get(), fd_dir, target);
  if (!reopened) return base::Fail(reopened.error());
  f.fd = std::move(*reopened);
  struct stat st {};
  if (::fstat(f.fd.Get(), &st) != 0) return base::Fail(base::Error::Os("stat " + target, errno));
  if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino || !S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("{} foi trocado durante a abertura", target));
  }
  f.regular = true;
  f.size = static_cast<std::int64_t>(st.st_size);
  f.mtime_unix = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  f.mtime_ns = f.mtime_unix * 1'000'000'000 + st.st_mtim.tv_nsec;
  return f;
#endif
}

base::Result<fileStamp> stampOf(const base::UniqueFd& fd) {
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::Error::Os("stat", errno));
  return fileStamp{
      static_cast<std::int64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

const base::Error& ErrNoSafeReopen() {
  static const base::Error e = base::Error::Sentinel(
      "the file cannot be reopened through its descriptor (is /proc mounted?), and a second "
      "lookup by name could open a pipe or a device put in its place");
  return e;
}

}  // namespace mirevo::blobserve
