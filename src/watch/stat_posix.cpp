#include "watch/stat.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/file.h"
#include "mounts/mounts.h"

namespace mirevo::watch {

namespace {

pathStat fromStat(const struct stat& sb) {
  pathStat st;
  st.regular = S_ISREG(sb.st_mode);
  st.dir = S_ISDIR(sb.st_mode);
  st.size = static_cast<std::int64_t>(sb.st_size);
  st.mtime_ns = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
  st.id = fileID{static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino)};
  return st;
}

using fd = base::UniqueFd;

// ENOTDIR: a parent is no longer a directory, so the path is gone too.
bool gone(int err) { return err == ENOENT || err == ENOTDIR; }

int openAt(int dir, const char* name, int flags) {
  int f;
  do {
    f = ::openat(dir, name, flags | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  return f;
}

// A directory that another file system is mounted on holds content only when that file
// system is not one of the kernel's.
bool contentDir(int f, const struct stat& sb, const struct stat& parent) {
  return S_ISDIR(sb.st_mode) && (sb.st_dev == parent.st_dev ||
                                 !mounts::OnKernelFS(f, static_cast<std::uint64_t>(sb.st_dev)));
}

// Descends from `root` through the directories named by `rel` ("/"-separated, possibly empty)
// without following a link. nullopt: not there as a real directory. With `flags`, the last
// directory is opened with them (O_RDONLY to list it); the ones on the way only with O_PATH.
base::Result<std::optional<std::pair<fd, struct stat>>> openDirBelow(const std::string& root,
                                                                     std::string_view rel,
                                                                     int last_flags) {
  const bool whole = rel.empty();
  fd dir(openAt(AT_FDCWD, root.c_str(), (whole ? last_flags : O_PATH) | O_DIRECTORY));
  if (dir.Get() < 0) {
    const int e = errno;
    if (gone(e)) return std::nullopt;
    return base::Fail(base::OsError("open " + root, e));
  }
  struct stat parent;
  if (::fstat(dir.Get(), &parent) != 0) return base::Fail(base::OsError("fstat " + root, errno));
  std::size_t start = 0;
  while (start < rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    const std::string name(rel.substr(start, end - start));
    const bool last = end == rel.size();
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, and never blocks or
    // triggers anything; what it is comes from fstat.
    fd next(openAt(dir.Get(), name.c_str(), O_NOFOLLOW | (last ? last_flags : O_PATH)));
    if (next.Get() < 0) {
      const int e = errno;
      // ELOOP: the last element is a link, where a directory was asked for.
      if (gone(e) || e == ELOOP) return std::nullopt;
      return base::Fail(base::OsError("open " + root + "/" + std::string(rel.substr(0, end)), e));
    }
    struct stat sb;
    if (::fstat(next.Get(), &sb) != 0) {
      return base::Fail(
          base::OsError("fstat " + root + "/" + std::string(rel.substr(0, end)), errno));
    }
    if (!contentDir(next.Get(), sb, parent)) return std::nullopt;
    parent = sb;
    dir = std::move(next);
    start = end + 1;
  }
  return std::pair{std::move(dir), parent};
}

void walkDir(fd dir, const struct stat& self, const std::string& rel,
             const std::function<bool(const std::string&, std::string_view)>& enter,
             const std::function<void(std::string)>& file) {
  DIR* d = ::fdopendir(dir.Get());
  if (d == nullptr) return;
  dir.Release();
  std::vector<std::pair<std::string, unsigned char>> names;
  while (const dirent* de = ::readdir(d)) {
    const std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n, de->d_type);
  }
  const int dfd = ::dirfd(d);
  std::sort(names.begin(), names.end());
  for (auto& [name, type] : names) {
    std::string sub = rel.empty() ? name : rel + "/" + name;
    if (type == DT_REG) {
      file(std::move(sub));
      continue;
    }
    if (type != DT_DIR && type != DT_UNKNOWN) continue;  // links, devices, pipes, sockets
    struct stat sb;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(sb.st_mode)) {
        file(std::move(sub));
        continue;
      }
      if (!S_ISDIR(sb.st_mode)) continue;
    }
    if (!enter(sub, name)) continue;
    fd child(openAt(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK));
    if (child.Get() < 0 || ::fstat(child.Get(), &sb) != 0) continue;
    if (!contentDir(child.Get(), sb, self)) continue;
    walkDir(std::move(child), sb, sub, enter, file);
  }
  ::closedir(d);
}

}  // namespace

base::Result<pathStat> lstatPath(const std::string& path) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) return base::Fail(base::OsError("lstat " + path, errno));
  return fromStat(sb);
}

base::Result<pathStat> statPath(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return base::Fail(base::OsError("stat " + path, errno));
  return fromStat(sb);
}

base::Result<std::optional<pathStat>> statBelow(const std::string& root, std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  const std::string_view parent_rel =
      slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  auto parent = openDirBelow(root, parent_rel, O_PATH);
  if (!parent) return base::Fail(parent.error());
  if (!*parent) return std::nullopt;
  const auto& [dir, dir_st] = **parent;
  struct stat sb;
  if (::fstatat(dir.Get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    const int e = errno;
    if (gone(e)) return std::nullopt;
    return base::Fail(base::OsError("lstat " + root + "/" + std::string(rel), e));
  }
  if (S_ISDIR(sb.st_mode) && sb.st_dev != dir_st.st_dev) {
    fd self(openAt(dir.Get(), name.c_str(), O_PATH | O_NOFOLLOW));
    if (self.Get() >= 0 && !contentDir(self.Get(), sb, dir_st)) return std::nullopt;
  }
  return fromStat(sb);
}

void walkFilesBelow(const std::string& root, const std::string& rel,
                    const std::function<bool(const std::string&, std::string_view)>& enter,
                    const std::function<void(std::string)>& file) {
  auto dir = openDirBelow(root, rel, O_RDONLY | O_NONBLOCK);
  if (!dir || !*dir) return;
  auto& [f, st] = **dir;
  walkDir(std::move(f), st, rel, enter, file);
}

}  // namespace mirevo::watch
