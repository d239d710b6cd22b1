/*
 * Carries out the file-system steps of a pull relative to open folder descriptors, so that a
 * rename or a link swapped in higher up the path cannot redirect them. A walk opens one folder
 * after another from a base, and the folder it ends in is the base for creating, examining,
 * renaming, removing and syncing names. Device and inode pairs tell whether two descriptors, or a
 * descriptor and a name, mean the same object. Failed system calls come back as errors built from
 * the operation, its path and errno.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "pull/platform.h"

namespace mirevo::pull {
namespace {

// Held folders are used only as the base of names; where the system has O_PATH, searching a
// folder on the way is enough, reading its list is not needed.
#ifdef O_PATH
constexpr int kFolderAccess = O_PATH;
#else
constexpr int kFolderAccess = O_RDONLY;
#endif

// `name` is resolved against `at`, while `path` only serves the error text. O_NOFOLLOW guards just
// the last component, so a link is refused reliably only when `name` is a single folder name.
base::Result<base::UniqueFd> openDir(int at, const std::string& name, const std::string& path,
                                     FollowLinks follow) {
  const int flags =
      kFolderAccess | O_DIRECTORY | O_CLOEXEC | (follow == FollowLinks::no ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::openat(at, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::OsError("open " + path, errno));
  return base::UniqueFd(fd);
}

}  // namespace

// With base "/in" and below {"2024", "01"}, this opens "/in", then "2024" relative to it, then
// "01" relative to that. The base is followed even under FollowLinks::no and is never created.
// Folders made before a later failure stay.
base::Result<Folder> openFolder(const std::string& base, const std::vector<std::string>& below,
                                FollowLinks follow, MakeMissing make) {
  Folder out;
  out.path = base;
  auto fd = openDir(AT_FDCWD, base, base, FollowLinks::yes);
  if (!fd) return base::Fail(fd.error());
  out.fd = std::move(*fd);
  for (const std::string& name : below) {
    const std::string path = base::Join({out.path, name});
    auto next = openDir(out.fd.Get(), name, path, follow);
    if (!next && next.error().Errno() == ENOENT && make == MakeMissing::yes) {
      // EEXIST means someone else made the name since the failed open. The second open below then
      // applies the same link and type checks to whatever stands there.
      if (::mkdirat(out.fd.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Fail(base::OsError("mkdir " + path, errno));
      }
      // The new folder's name is an entry of its parent.
      if (auto s = syncFolder(out); !s) return base::Fail(s.error());
      next = openDir(out.fd.Get(), name, path, follow);
    }
    if (!next) return base::Fail(next.error());
    out.fd = std::move(*next);
    out.path = path;
  }
  return out;
}

// Both folders are open during the comparison, so neither inode number can be reused for another
// folder meanwhile.
base::Result<bool> sameFolder(const Folder& a, const Folder& b) {
  struct stat sa, sb;
  if (::fstat(a.fd.Get(), &sa) != 0) return base::Fail(base::OsError("stat " + a.path, errno));
  if (::fstat(b.fd.Get(), &sb) != 0) return base::Fail(base::OsError("stat " + b.path, errno));
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// O_EXCL fails on any existing name, a dangling link included, so a returned descriptor is always
// for a newly made, empty file.
base::Result<base::UniqueFd> createExclusive(const Folder& folder, const std::string& name) {
  int fd;
  do {
    fd = ::openat(folder.fd.Get(), name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::OsError("open " + base::Join({folder.path, name}), errno));
  return base::UniqueFd(fd);
}

base::Result<FileId> fileId(const base::UniqueFd& fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::OsError("stat " + path, errno));
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Describes the entry itself, a link included, so comparing it with fileId shows whether the name
// still leads to the file that was opened.
base::Result<std::optional<FileId>> entryId(const Folder& folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return base::Fail(base::OsError("stat " + base::Join({folder.path, name}), errno));
  }
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// An absent name is success, so cleanup can be repeated. Flags of 0 make unlinkat refuse a folder.
base::Status removeIn(const Folder& folder, const std::string& name) {
  if (::unlinkat(folder.fd.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Fail(base::OsError("remove " + base::Join({folder.path, name}), errno));
  }
  return {};
}

base::Status syncFile(const base::UniqueFd& fd, const std::string& path) {
  if (::fsync(fd.Get()) != 0) return base::Fail(base::OsError("sync " + path, errno));
  return {};
}

base::Status renameNoReplace(const Folder& folder, const std::string& from, const std::string& to) {
  const int dir = folder.fd.Get();
  const auto path = [&](const std::string& name) { return base::Join({folder.path, name}); };
#ifdef RENAME_NOREPLACE
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These codes mean the flag or call is unsupported, so the link below is tried. Others, such as
  // EEXIST for a taken name, are final.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return base::Fail(base::OsError("rename " + path(from) + " " + path(to), errno));
  }
#endif
  // File systems without the flag: a hard link also refuses an existing name.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) {
    return base::Fail(base::OsError("link " + path(from) + " " + path(to), errno));
  }
  // If this fails, both names remain: an error from here does not mean that `to` is absent.
  if (::unlinkat(dir, from.c_str(), 0) != 0) {
    return base::Fail(base::OsError("remove " + path(from), errno));
  }
  return {};
}

// Makes changes to the folder's entries durable, which syncing a file alone need not do.
base::Status syncFolder(const Folder& folder) {
  // A descriptor opened for search only cannot be synced: the folder is opened for reading.
  int fd;
  do {
    // "." relative to the descriptor reaches the held folder even after it was renamed.
    fd = ::openat(folder.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::OsError("sync " + folder.path, errno));
  const base::UniqueFd readable(fd);
  if (::fsync(fd) != 0) return base::Fail(base::OsError("sync " + folder.path, errno));
  return {};
}

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo out;
  out.regular = S_ISREG(st.st_mode);
  if (!out.regular) return out;
  out.size = static_cast<std::int64_t>(st.st_size);
  // 5 seconds and 7 nanoseconds give 5,000,000,007.
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return out;
}

}  // namespace

base::Result<base::UniqueFd> openRegularIn(const Folder& folder, const std::string& name) {
  const std::string path = base::Join({folder.path, name});
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open before its type can be
    // checked.
    fd = ::openat(folder.fd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::OsError("open " + path, errno));
  base::UniqueFd out(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::OsError("stat " + path, errno));
  // fstat succeeded and left no errno to report, so EINVAL stands for a wrong type.
  if (!S_ISREG(st.st_mode)) return base::Fail(base::OsError("open " + path, EINVAL));
  return out;
}

base::Result<std::optional<FileInfo>> statIn(const Folder& folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder.fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return base::Fail(base::OsError("lstat " + base::Join({folder.path, name}), errno));
  }
  return infoOf(st);
}

base::Result<FileInfo> statOpen(const base::UniqueFd& fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::OsError("stat " + path, errno));
  return infoOf(st);
}

// May return fewer bytes than `buf` holds, so callers must loop. For a non-empty buffer, 0 means
// end of file.
base::Result<std::size_t> readSome(const base::UniqueFd& fd, std::span<char> buf,
                                   const std::string& path) {
  ssize_t n;
  do {
    n = ::read(fd.Get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::OsError("read " + path, errno));
  return static_cast<std::size_t>(n);
}

}  // namespace mirevo::pull
