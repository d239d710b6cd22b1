#include "watch/stat.h"

#include <errno.h>
#include <sys/stat.h>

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

}  // namespace mirevo::watch
