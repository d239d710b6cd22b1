#include "base/dirs.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fs_error.h"
#include "base/fs_path.h"

namespace mirevo::base {
namespace {

namespace fs = std::filesystem;

Status mkdirAll(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  if (parent != dir && !parent.empty()) {
    if (auto st = mkdirAll(parent, mode); !st) return st;
  }
  if (fs::create_directory(dir, ec)) {
    // Created with 0777 less the umask; dropping the bits outside `mode` gives what
    // mkdir(dir, mode) would.
    fs::permissions(dir, static_cast<fs::perms>(~mode & 0777), fs::perm_options::remove, ec);
    if (ec) return Fail(FsError("chmod " + UTF8FromPath(dir), ec));
    return {};
  }
  std::error_code again;
  if (fs::is_directory(dir, again)) return {};  // created meanwhile, or "dir/" with a slash
  // Something that is not a directory stands in the way.
  const std::string context = "mkdir " + UTF8FromPath(dir);
  if (!ec || ec == std::errc::file_exists) return Fail(OsError(context, ENOTDIR));
  return Fail(FsError(context, ec));
}

}  // namespace

Status MkdirAll(const std::string& path, unsigned mode) {
  // An empty path names no directory: never let it mean the current one.
  if (path.empty()) return Fail(OsError("mkdir ", ENOENT));
  return mkdirAll(PathFromUTF8(path), mode);
}

}  // namespace mirevo::base
