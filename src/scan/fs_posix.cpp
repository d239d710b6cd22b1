#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#ifdef __linux__
#include <sched.h>
#include <sys/vfs.h>
#endif

#include "base/quote.h"
#include "scan/platform.h"

namespace mirevo::scan {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// O_NONBLOCK: opening a pipe would wait for a writer. O_NOCTTY: a terminal swapped in must
// not become our controlling terminal.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

base::UniqueFd openatRetry(int dirfd, const char* path, int flags) {
  base::UniqueFd fd;
  do {
    fd.Reset(::openat(dirfd, path, flags));
  } while (!fd.Valid() && errno == EINTR);
  return fd;
}

std::int64_t mtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.regular = S_ISREG(st.st_mode);
  fi.size = static_cast<std::int64_t>(st.st_size);
  fi.mtime_ns = mtimeNs(st);
  fi.id = FileID{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return fi;
}

// A path as error texts show it: a name cannot forge or steer a line of output.
std::string shown(const std::string& path) { return base::QuoteIfUnprintable(path); }

bool isDotOrDotDot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// The kernel file system under descriptor `fd`, or empty.
std::string_view kernelFSOf(int fd) {
#ifdef __linux__
  struct statfs sf {};
  if (::fstatfs(fd, &sf) == 0) return kernelFSName(static_cast<std::int64_t>(sf.f_type));
#else
  (void)fd;
#endif
  return {};
}

}  // namespace

// ---- InputFile ----

Result<InputFile> InputFile::Open(const std::string& path) {
  base::UniqueFd fd = openatRetry(AT_FDCWD, path.c_str(), kFileFlags);
  if (!fd.Valid()) return Fail(Error::Os("open " + shown(path), errno));
  return InputFile(path, std::move(fd));
}

Result<std::size_t> InputFile::Read(std::span<std::byte> buf) {
  for (;;) {
    const ssize_t n = ::read(file_.Get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(Error::Os("read " + shown(path_), errno));
  }
}

Result<FileInfo> InputFile::Stat() const {
  struct stat st {};
  if (::fstat(file_.Get(), &st) != 0) return Fail(Error::Os("fstat " + shown(path_), errno));
  return infoOf(st);
}

// ---- Dir ----

namespace {

// The device of open directory `fd`, and its kernel file system when the device differs from
// `parent_device` (or there is no parent).
Result<std::pair<std::uint64_t, std::string_view>> volumeOf(int fd, const std::string& path,
                                                            const std::uint64_t* parent_device) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::Os("fstat " + shown(path), errno));
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  // A statfs for every directory would cost as much as the walk; the file system can only
  // change where the device does.
  if (parent_device != nullptr && *parent_device == device)
    return std::pair{device, std::string_view{}};
  return std::pair{device, kernelFSOf(fd)};
}

}  // namespace

Result<Dir::Ref> Dir::OpenRoot(const std::string& path) {
  base::UniqueFd fd = openatRetry(AT_FDCWD, path.c_str(), kDirFlags);
  if (!fd.Valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return Fail("not a directory");
    return Fail(Error::Os("open " + shown(path), errno));
  }
  auto vol = volumeOf(fd.Get(), path, nullptr);
  if (!vol) return Fail(vol.error());
  return Ref(new Dir(path, std::move(fd), vol->first, vol->second));
}

Result<Dir::Ref> Dir::OpenSub(const std::string& name, std::string path) const {
  base::UniqueFd fd = openatRetry(dir_.Get(), name.c_str(), kDirFlags);
  if (!fd.Valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return Fail(ErrChanged());
    return Fail(Error::Os("open " + shown(path), errno));
  }
  auto vol = volumeOf(fd.Get(), path, &device_);
  if (!vol) return Fail(vol.error());
  return Ref(new Dir(std::move(path), std::move(fd), vol->first, vol->second));
}

namespace {

// A directory stream, closed when destroyed.
struct stream {
  DIR* d = nullptr;
  stream() = default;
  stream(stream&& o) noexcept : d(std::exchange(o.d, nullptr)) {}
  stream& operator=(stream&&) = delete;
  ~stream() {
    if (d != nullptr) ::closedir(d);
  }
};

// A stream over a descriptor of its own, so `fd` stays valid for openat after the listing,
// whatever the stream does with its descriptor.
Result<stream> openStream(int fd, const std::string& path) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Error::Os("open " + shown(path), errno));
  stream s;
  s.d = ::fdopendir(dup);
  if (s.d == nullptr) {
    const int e = errno;
    ::close(dup);
    return Fail(Error::Os("open " + shown(path), e));
  }
  return s;
}

}  // namespace

Result<std::vector<DirEntry>> Dir::List() const {
  auto stream = openStream(dir_.Get(), path_);
  if (!stream) return Fail(stream.error());
  DIR* d = stream->d;
  const int dfd = dir_.Get();
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) return Fail(Error::Os("readdirent " + shown(path_), errno));
      break;
    }
    if (isDotOrDotDot(de->d_name)) continue;
    DirEntry e;
    e.name = de->d_name;
    switch (de->d_type) {
      case DT_DIR:
        e.type = DirEntry::Type::directory;
        break;
      case DT_REG:
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          e.info_err = Error::Os("lstat " + shown(path_ + "/" + e.name), errno);
        } else if (S_ISDIR(st.st_mode)) {
          e.type = DirEntry::Type::directory;
        } else if (S_ISREG(st.st_mode)) {
          const FileInfo fi = infoOf(st);
          e.type = DirEntry::Type::regular;
          e.seen = Seen{fi.size, fi.mtime_ns, fi.id};
        }
        break;
      }
      default:  // links, pipes, sockets, devices: never indexed, so never examined
        break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

base::Status Dir::ProbeList() const {
  auto stream = openStream(dir_.Get(), path_);
  if (!stream) return Fail(stream.error());
  errno = 0;
  if (::readdir(stream->d) == nullptr && errno != 0) {
    return Fail(Error::Os("readdirent " + shown(path_), errno));
  }
  return {};
}

base::Status Dir::ProbeEnter() const {
  // Looking up any name in a directory needs search permission, "." included; read
  // permission alone lists names that cannot be examined.
  struct stat st {};
  if (::fstatat(dir_.Get(), ".", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::Os("lstat " + shown(path_), errno));
  }
  return {};
}

Result<InputFile> Dir::OpenFile(const std::string& name, std::string path) const {
  base::UniqueFd fd = openatRetry(dir_.Get(), name.c_str(), kFileFlags);
  if (!fd.Valid()) {
    // A link now stands where the walk saw a file.
    if (errno == ELOOP || errno == ENXIO) return Fail(ErrChanged());
    return Fail(Error::Os("open " + shown(path), errno));
  }
  return InputFile(std::move(path), std::move(fd));
}

// ---- Other calls ----

Result<bool> isDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Os("stat " + shown(path), errno));
  return S_ISDIR(st.st_mode);
}

std::size_t openFolderBudget() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 15;
  return std::max<std::size_t>(16, static_cast<std::size_t>(lim.rlim_cur / 2));
}

int logicalCPUs() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace mirevo::scan
