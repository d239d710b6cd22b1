#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/file.h"
#include "base/paths.h"

namespace mirevo::base {
namespace {

// Fills the already created, empty temporary file `fd`, makes it durable and renames it
// over `path`. Removes the temporary file when anything fails.
Status finishAtomic(UniqueFd fd, const std::string& tmp, const std::string& path,
                    std::string_view bytes, unsigned mode) {
  Status st = WriteAll(fd, bytes, tmp);
  if (st && ::fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0)
    st = Fail(OsError("chmod " + tmp, errno));
  if (st && ::fsync(fd.Get()) != 0) st = Fail(OsError("sync " + tmp, errno));
  if (st) st = fd.Close(tmp);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Fail(OsError("rename " + tmp + " " + path, errno));
  }
  if (!st) {
    fd.Reset();
    (void)RemoveIfExists(tmp);
    return st;
  }
  // Make the rename itself durable; the new content is already in place, so a directory
  // that cannot be synced (some file systems refuse) is not an error.
  const UniqueFd dir(::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) ::fsync(dir.Get());
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::string tmp = path + ".tmp";
  // A leftover from an interrupted save is replaced; creating exclusively afterwards means a
  // link planted under the temporary name is never followed.
  if (Status st = RemoveIfExists(tmp); !st) return st;
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(OsError("open " + tmp, errno));
  return finishAtomic(std::move(fd), tmp, path, bytes, mode);
}

Status WriteFileAtomicUnique(const std::string& path, std::string_view bytes, unsigned mode,
                             std::string_view prefix, std::string_view suffix) {
  std::string tmp = Join({Dir(path), std::string(prefix) + "XXXXXX" + std::string(suffix)});
  UniqueFd fd(::mkstemps(tmp.data(), static_cast<int>(suffix.size())));
  if (!fd.Valid()) return Fail(OsError("create temporary file in " + Dir(path), errno));
  ::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC);
  return finishAtomic(std::move(fd), tmp, path, bytes, mode);
}

Status WriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.Valid()) return Fail(OsError("open " + path, errno));
  if (Status st = WriteAll(fd, bytes, path); !st) return st;
  return fd.Close(path);
}

}  // namespace mirevo::base
