#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace mirevo::base {
namespace {

Result<std::string> getwd(const Env& env) {
  struct stat dot;
  if (::stat(".", &dot) != 0) return Fail(OsError("stat .", errno));
  // Prefer the logical directory the shell recorded, when it still names this directory.
  if (const std::string pwd = env.Get("PWD"); pwd.starts_with('/')) {
    struct stat st;
    if (::stat(pwd.c_str(), &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return pwd;
    }
  }
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return Fail(OsError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<std::string> Abs(std::string_view path, const Env& env) {
  if (IsAbs(path)) return Clean(path);
  Result<std::string> wd = getwd(env);
  if (!wd) return Fail(wd.error());
  return Join({*wd, path});
}

Result<std::string> EvalSymlinks(std::string_view input) {
  std::string path(input);
  std::size_t vol_len = !path.empty() && path[0] == '/' ? 1 : 0;  // a leading "/" is kept
  std::string dest = path.substr(0, vol_len);
  int links_walked = 0;
  std::size_t end = vol_len;
  for (std::size_t start = vol_len; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    const std::string_view elem = std::string_view(path).substr(start, end - start);
    if (elem.empty()) break;
    if (elem == ".") continue;
    if (elem == "..") {
      // Back up over the last resolved element, unless there is none or it is a kept "..".
      const std::size_t r = dest.rfind('/');
      const bool no_slash = r == std::string::npos || r < vol_len;
      if (no_slash || std::string_view(dest).substr(r + 1) == "..") {
        if (dest.size() > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(r);
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest.append(elem);

    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0) return Fail(OsError("lstat " + dest, errno));
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < path.size()) return Fail(OsError("", ENOTDIR));
      continue;
    }
    if (++links_walked > 255) return Fail("EvalSymlinks: too many links");
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
    for (;;) {
      const ssize_t got = ::readlink(dest.c_str(), link.data(), link.size());
      if (got < 0) return Fail(OsError("readlink " + dest, errno));
      if (static_cast<std::size_t>(got) < link.size()) {
        link.resize(static_cast<std::size_t>(got));
        break;
      }
      link.resize(link.size() * 2);  // the link grew since lstat
    }
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      // An absolute target restarts resolution at the root.
      dest.assign(1, '/');  // not = "/": a false -Wrestrict of GCC 12 at -O2
      vol_len = 1;
      end = 1;
    } else {
      // A relative target replaces the link's own element.
      const std::size_t r = dest.rfind('/');
      if (r == std::string::npos || r < vol_len) {
        dest.resize(vol_len);
      } else {
        dest.resize(r);
      }
      end = 0;
    }
  }
  return Clean(dest);
}

}  // namespace mirevo::base
