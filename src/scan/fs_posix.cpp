#include <cerrno>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

#include "scan/platform.h"

namespace mirevo::scan {

using base::Error;
using base::Fail;
using base::Result;

namespace {

int openRetry(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// An open directory stream, closed when destroyed.
struct Dir {
  DIR* d = nullptr;
  Dir() = default;
  Dir(Dir&& o) noexcept : d(std::exchange(o.d, nullptr)) {}
  Dir& operator=(Dir&&) = delete;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

Result<Dir> openDir(const std::string& path) {
  const int fd = openRetry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Os("open " + path, errno));
  Dir dir;
  dir.d = ::fdopendir(fd);
  if (dir.d == nullptr) {
    const int e = errno;
    ::close(fd);
    return Fail(Error::Os("open " + path, e));
  }
  return dir;
}

bool isDotOrDotDot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

}  // namespace

Result<InputFile> InputFile::Open(const std::string& path) {
  const int fd = openRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Os("open " + path, errno));
  return InputFile(path, fd);
}

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

InputFile::~InputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::size_t> InputFile::Read(std::span<std::byte> buf) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(Error::Os("read " + path_, errno));
  }
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  auto dir = openDir(path);
  if (!dir) return Fail(dir.error());
  const int dfd = ::dirfd(dir->d);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(dir->d);
    if (de == nullptr) {
      if (errno != 0) return Fail(Error::Os("readdirent " + path, errno));
      break;
    }
    if (isDotOrDotDot(de->d_name)) continue;
    DirEntry e;
    e.name = de->d_name;
    if (de->d_type == DT_DIR) {
      e.type = DirEntry::Type::directory;
    } else {
      struct stat st {};
      if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        e.info_err = Error::Os("lstat " + path + "/" + e.name, errno);
      } else if (S_ISDIR(st.st_mode)) {
        e.type = DirEntry::Type::directory;
      } else {
        if (S_ISREG(st.st_mode)) e.type = DirEntry::Type::regular;
        e.size = static_cast<std::int64_t>(st.st_size);
        e.mtime_unix = static_cast<std::int64_t>(st.st_mtim.tv_sec);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<bool> isDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Os("stat " + path, errno));
  return S_ISDIR(st.st_mode);
}

base::Status probeDir(const std::string& path) {
  auto dir = openDir(path);
  if (!dir) return Fail(dir.error());
  errno = 0;
  if (::readdir(dir->d) == nullptr && errno != 0) {
    return Fail(Error::Os("readdirent " + path, errno));
  }
  return {};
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
