#include <sys/statvfs.h>

#include <cerrno>

#include "disk/platform.h"

namespace mirevo::disk {

base::Result<Volume> QueryVolume(const std::string& path) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::Error::Os("statvfs " + path, errno));
  // f_bavail, not f_bfree: blocks reserved for the superuser are not ours to fill.
  const auto frsize = static_cast<std::int64_t>(st.f_frsize);
  return Volume{static_cast<std::int64_t>(st.f_blocks) * frsize,
                static_cast<std::int64_t>(st.f_bavail) * frsize};
}

}  // namespace mirevo::disk
