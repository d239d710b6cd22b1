// The Linux backend: one inotify watch per directory, added breadth-first within a budget.

#include "watch/backend_inotify.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/mutex.h"
#include "mounts/mounts.h"
#include "scan/scan.h"
#include "watch/backend.h"

namespace mirevo::watch {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr const char* kMaxUserWatches = "/proc/sys/fs/inotify/max_user_watches";
// Used when the system limit cannot be read: the kernel's historical default.
constexpr std::int64_t kFallbackLimit = 8192;
constexpr std::size_t kUnwatchedShown = 20;
// Failed reads in a row after which the instance is given up.
constexpr int kMaxRecoveries = 3;

std::int64_t readMaxUserWatches() {
  std::ifstream f(kMaxUserWatches);
  std::int64_t n = 0;
  if (f >> n && n > 0) return n;
  return 0;
}

bool isAtOrUnder(std::string_view path, std::string_view dir) {
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Removes from `m` (keyed by path) `dir` and every path below it, calling `fn` with each
// entry first. Below-paths are one range of "dir/"-prefixed keys; siblings such as "dir-2"
// sort between "dir" and that range.
template <typename Map, typename Fn>
void takeAtOrUnder(Map& m, const std::string& dir, Fn fn) {
  if (auto it = m.find(dir); it != m.end()) {
    fn(*it);
    m.erase(it);
  }
  const std::string prefix = dir + "/";
  for (auto it = m.lower_bound(prefix); it != m.end() && it->first.starts_with(prefix);) {
    fn(*it);
    it = m.erase(it);
  }
}

// The subdirectories of a directory that a watch may cover: real directories (not links to
// one) whose names are not skipped and that are not on a kernel file system, in name order so
// that runs are repeatable.
struct Listing {
  std::vector<std::string> dirs;
  // Why the listing may have missed some: the errno of a failure other than the directory (or
  // an entry) being gone; 0 when complete.
  int err = 0;
};

bool gone(int err) { return err == ENOENT || err == ENOTDIR; }

Listing subdirs(const std::string& dir) {
  Listing out;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (dfd < 0) {
    if (!gone(errno)) out.err = errno;
    return out;
  }
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    out.err = errno;
    ::close(dfd);
    return out;
  }
  struct stat self;
  const bool have_self = ::fstat(dfd, &self) == 0;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0 && !gone(errno)) out.err = errno;
      break;
    }
    const std::string_view name = de->d_name;
    if (name == "." || name == ".." || scan::SkipDir(name)) continue;
    if (de->d_type != DT_DIR && de->d_type != DT_UNKNOWN) continue;
    struct stat sb;
    if (::fstatat(dfd, de->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!gone(errno)) out.err = errno;
      continue;
    }
    if (!S_ISDIR(sb.st_mode)) continue;
    if (have_self && sb.st_dev != self.st_dev) {
      const int sub = ::openat(dfd, de->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      const bool kernel =
          sub >= 0 && mounts::OnKernelFS(sub, static_cast<std::uint64_t>(sb.st_dev));
      if (sub >= 0) ::close(sub);
      if (kernel) continue;
    }
    out.dirs.push_back(dir + "/" + std::string(name));
  }
  ::closedir(d);
  std::sort(out.dirs.begin(), out.dirs.end());
  return out;
}

// Number of directories at and below `dir` (skipped names excluded).
std::int64_t countDirs(const std::string& dir) {
  std::int64_t n = 0;
  std::deque<std::string> q{dir};
  while (!q.empty()) {
    std::string d = std::move(q.front());
    q.pop_front();
    ++n;
    for (auto& s : subdirs(d).dirs) q.push_back(std::move(s));
  }
  return n;
}

class inotifyBackend final : public Backend {
 public:
  inotifyBackend(BackendOptions opt, inotifySeams seams)
      : inotifyBackend(std::move(opt), std::move(seams),
                       base::WithCancel(base::Context::Background())) {}
  ~inotifyBackend() override { (void)Close(); }

  base::Chan<Event> Events() override { return out_; }

  base::Status AddRoot(const std::string& path) override EXCLUDES(mu_) {
    auto walk = [&] {
      base::MutexLock lock(mu_);
      return addRootLocked(path);
    }();
    if (!walk) return base::Fail(walk.error());
    addTree(std::move(*walk));
    return {};
  }

  void AddTree(const std::string& path) override EXCLUDES(mu_) {
    treeWalk walk;
    {
      base::MutexLock lock(mu_);
      if (closed_ || fd_ < 0) return;
      std::string root = rootOfLocked(path);
      if (root.empty() || path == root) return;
      // Only a directory whose parent is watched is added: below an unwatched branch, the
      // branch as a whole is left to rescans (and already counted as unwatched).
      std::string parent = fs::path(path).parent_path().string();
      if (!wd_by_path_.contains(parent)) return;
      walk = walkLocked({path}, root);
    }
    addTree(std::move(walk));
  }

  base::Status Close() override EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    close_done_();  // releases a reader blocked on a full queue
    if (wake_fd_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
    if (reader_.joinable()) reader_.join();
    base::MutexLock lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    fd_ = wake_fd_ = -1;
    return {};
  }

  watch::Coverage Coverage() override EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    watch::Coverage c;
    c.Backend = "inotify";
    c.WatchedDirs = static_cast<std::int64_t>(watches_.size());
    c.TotalDirs = c.WatchedDirs;
    for (const auto& [path, n] : unwatched_) c.TotalDirs += n;
    c.Limit = limit_;
    c.Budget = budget_;
    std::vector<std::string> lost;
    for (const auto& [path, r] : roots_) {
      if (r.lost) lost.push_back(path);
    }
    if (unwatched_.empty() && lost.empty() && unlisted_.empty()) {
      c.Mode = "full";
      return c;
    }
    c.Mode = "partial";
    std::vector<std::string> reasons;
    if (!lost.empty()) {
      reasons.push_back(fmt::format(
          "not watching {}: deleted, moved, unmounted or unreadable; watched again once it is "
          "back",
          fmt::join(lost, ", ")));
    }
    if (!unwatched_.empty() && exhausted_by_system_) {
      reasons.push_back(fmt::format(
          "the system ran out of inotify watches (fs.inotify.max_user_watches = {}, shared by "
          "all programs of this user); raise fs.inotify.max_user_watches",
          limit_));
    } else if (!unwatched_.empty()) {
      reasons.push_back(fmt::format(
          "inotify watch budget of {} reached; raise fs.inotify.max_user_watches (now {}) or "
          "--max-watches",
          budget_, limit_));
    }
    if (!unlisted_.empty()) {
      std::vector<std::string> why;
      for (const auto& [path, err] : unlisted_) {
        why.push_back(fmt::format("{} ({})", path, base::OsError("listing", err).Text()));
      }
      reasons.push_back(fmt::format(
          "could not list {}; folders below them are not watched, their changes wait for the "
          "next rescan",
          fmt::join(why, ", ")));
    }
    c.Reason = fmt::format("{}", fmt::join(reasons, "; "));
    // Lost roots first, then the top-most branches: fewer path components, then path order.
    std::vector<std::pair<std::size_t, std::string>> branches;
    for (const auto& [path, n] : unwatched_) {
      branches.emplace_back(std::count(path.begin(), path.end(), '/'), path);
    }
    std::sort(branches.begin(), branches.end());
    c.Unwatched = lost;
    for (const auto& [path, err] : unlisted_) {
      if (c.Unwatched.size() < kUnwatchedShown) c.Unwatched.push_back(path);
    }
    for (std::size_t i = 0; i < branches.size() && c.Unwatched.size() < kUnwatchedShown; ++i) {
      c.Unwatched.push_back(branches[i].second);
    }
    c.UnwatchedCount =
        static_cast<std::int64_t>(unwatched_.size() + lost.size() + unlisted_.size());
    return c;
  }

 private:
  struct Watch {
    std::string path;
    std::string root;
  };

  // One registered root.
  struct rootWatch {
    int wd = -1;       // its own watch; -1 when it has none (lost, or out of budget)
    bool lost = true;  // deleted, moved, unmounted or unwatchable: not watched at all
    dev_t dev = 0;     // identity of the directory watched
    ino_t ino = 0;
    std::uint64_t generation = 0;  // which registration of the root this is; 0 when lost
  };

  // Directories to watch, with everything below them, for one registration of a root. The
  // walk runs without mu_ (a big tree would hold up Coverage and the reader for as long as
  // it takes) and takes mu_ only to install each watch, checking each time that the root is
  // still registered as it was when the walk began.
  struct treeWalk {
    std::deque<std::string> q;
    std::string root;
    std::uint64_t generation = 0;  // 0: nothing to walk
  };

  // AddRoot's part under mu_: registers the root and returns the walk of its tree.
  base::Result<treeWalk> addRootLocked(const std::string& path) REQUIRES(mu_) {
    if (closed_) return base::Fail("watch backend is closed");
    if (auto st = startLocked(); !st) return base::Fail(st.error());
    struct stat sb;
    const int rc = ::stat(path.c_str(), &sb);
    const int stat_err = errno;
    if (auto it = roots_.find(path); it != roots_.end()) {
      // Still the very directory registered: nothing to do. Replaced, restored or
      // remounted: the old watches describe another directory and go.
      if (!it->second.lost && rc == 0 && it->second.dev == sb.st_dev && it->second.ino == sb.st_ino)
        return treeWalk{};
      dropWatchesUnderLocked(path, /*rm_from_kernel=*/true);
    }
    // A root that cannot be watched stays listed as not watched, for Coverage.
    if (rc != 0) {
      roots_[path] = rootWatch{};
      return base::Fail(base::OsError(path, stat_err));
    }
    if (!S_ISDIR(sb.st_mode)) {
      roots_[path] = rootWatch{};
      return base::Fail(base::OsError(path, ENOTDIR));
    }
    return registerRootLocked(path, sb);
  }

  int newInstance() const {
    if (seams_.init_error) {
      if (int e = seams_.init_error(); e != 0) {
        errno = e;
        return -1;
      }
    }
    return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }

  // Watches root `path` (a directory with status `sb`) and returns the walk that covers the
  // tree below it as far as the budget goes.
  base::Result<treeWalk> registerRootLocked(const std::string& path, const struct stat& sb)
      REQUIRES(mu_) {
    // The root's own watch decides whether the root is watchable at all; a failure other
    // than running out of watches is the caller's error (the root is then unavailable).
    int wd = -1;
    if (haveBudgetLocked()) {
      wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
      if (wd < 0) {
        int err = errno;
        if (err != ENOSPC) {
          roots_[path] = rootWatch{};
          return base::Fail(base::OsError(path, err));
        }
        exhausted_by_system_ = true;
      }
    }
    roots_[path] = rootWatch{
        .wd = wd, .lost = false, .dev = sb.st_dev, .ino = sb.st_ino, .generation = ++generations_};
    // Without a watch of its own, the walk counts the root as one unwatched branch.
    if (wd >= 0) recordWatchLocked(wd, path, path);
    return walkLocked({path}, path);
  }

  // A walk of `q` for the current registration of `root`.
  treeWalk walkLocked(std::deque<std::string> q, const std::string& root) const REQUIRES(mu_) {
    auto it = roots_.find(root);
    if (it == roots_.end() || it->second.lost) return {};
    return treeWalk{std::move(q), root, it->second.generation};
  }

  // Whether the walk's root is still registered as it was when the walk began: not closed,
  // not lost, not replaced, not registered afresh after a recovery.
  bool walkCurrentLocked(const treeWalk& w) const REQUIRES(mu_) {
    if (closed_ || fd_ < 0) return false;
    auto it = roots_.find(w.root);
    return it != roots_.end() && !it->second.lost && it->second.generation == w.generation;
  }

  // Creates the inotify instance and the reader on first use.
  base::Status startLocked() REQUIRES(mu_) {
    if (fd_ >= 0) return {};
    int fd = newInstance();
    if (fd < 0) return base::Fail(base::OsError("inotify_init1", errno));
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::OsError("eventfd", err));
    }
    fd_ = fd;
    wake_fd_ = wake;
    limit_ = readMaxUserWatches();
    budget_ = opt_.MaxWatches > 0
                  ? opt_.MaxWatches
                  : std::max<std::int64_t>(1, (limit_ > 0 ? limit_ : kFallbackLimit) / 2);
    reader_ = std::thread([this] { readLoop(); });
    return {};
  }

  bool haveBudgetLocked() const REQUIRES(mu_) {
    return !exhausted_by_system_ && static_cast<std::int64_t>(watches_.size()) < budget_;
  }

  std::string rootOfLocked(std::string_view path) const REQUIRES(mu_) {
    for (const auto& [root, r] : roots_) {
      if (isAtOrUnder(path, root)) return root;
    }
    return {};
  }

  void recordWatchLocked(int wd, const std::string& path, const std::string& root) REQUIRES(mu_) {
    auto old = wd_by_path_.find(path);
    if (old != wd_by_path_.end() && old->second != wd) {
      // Another directory used to be at this path; its watch is stale.
      watches_.erase(old->second);
    }
    auto [it, inserted] = watches_.try_emplace(wd, Watch{path, root});
    if (!inserted && it->second.path != path) {
      // The directory was known under another name (moved while events were lost).
      wd_by_path_.erase(it->second.path);
      it->second = Watch{path, root};
    }
    wd_by_path_[path] = wd;
  }

  // Watches the directories of the walk and everything below them, breadth-first, while the
  // budget lasts, so shallow directories are covered first; a directory that cannot get a
  // watch for lack of budget becomes an unwatched branch with everything below it.
  //
  // Lists and counts directories without mu_. What can change meanwhile is handled where the
  // lock is taken again: a directory that vanished fails to get a watch (ENOENT) and is
  // passed over; one that appeared under a watched directory is reported by its event and
  // walked by itself; a directory whose parent lost its watch (deleted, moved away) is not
  // watched, since its branch left the roots; and when the root itself was removed, replaced
  // or registered afresh, the rest of the walk is dropped.
  void addTree(treeWalk w) EXCLUDES(mu_) {
    if (w.generation == 0) return;
    while (!w.q.empty()) {
      std::string dir = std::move(w.q.front());
      w.q.pop_front();
      if (seams_.walking) seams_.walking(dir);
      enum class next { list, count, skip } then = next::skip;
      {
        base::MutexLock lock(mu_);
        if (!walkCurrentLocked(w)) return;
        if (dir != w.root && !wd_by_path_.contains(fs::path(dir).parent_path().string())) continue;
        // Re-covering: an earlier unwatched branch at or below dir is counted afresh here.
        takeAtOrUnder(unwatched_, dir, [](const auto&) {});
        takeAtOrUnder(unlisted_, dir, [](const auto&) {});
        then = next::count;
        // A directory watched already keeps its watch whatever the budget says.
        if (wd_by_path_.contains(dir) || haveBudgetLocked()) {
          const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
          const int err = errno;
          if (wd >= 0) {
            recordWatchLocked(wd, dir, w.root);
            then = next::list;
          } else if (err != ENOSPC) {
            // Gone already, or not ours to read: nothing to watch and nothing to scan.
            if (err != ENOENT && err != ENOTDIR)
              logLine(fmt::format("watching {}: {}", dir, base::OsError("inotify_add_watch", err)));
            then = next::skip;
          } else {
            exhausted_by_system_ = true;
          }
        }
      }
      if (then == next::list) {
        const int injected = seams_.list_error ? seams_.list_error(dir) : 0;
        Listing l = injected != 0 ? Listing{.dirs = {}, .err = injected} : subdirs(dir);
        for (auto& sub : l.dirs) w.q.push_back(std::move(sub));
        if (l.err != 0) {
          // Watched itself, but what lies below it is not known: Coverage says so until the
          // folder is walked again.
          base::MutexLock lock(mu_);
          if (!walkCurrentLocked(w)) return;
          if (wd_by_path_.contains(dir)) {
            unlisted_[dir] = l.err;
            logLine(fmt::format("watching {}: {}; folders below it are not watched", dir,
                                base::OsError("listing", l.err)));
          }
        }
        continue;
      }
      if (then == next::skip) continue;
      std::error_code ec;
      if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
      const std::int64_t n = countDirs(dir);
      base::MutexLock lock(mu_);
      if (!walkCurrentLocked(w)) return;
      // Watched meanwhile by another walk, or left the roots with its parent.
      if (wd_by_path_.contains(dir)) continue;
      if (dir != w.root && !wd_by_path_.contains(fs::path(dir).parent_path().string())) continue;
      unwatched_[dir] = n;
    }
  }

  // Forgets every watch at or below `dir`, removing them from the kernel when asked
  // (a directory moved out of the roots keeps its watches otherwise). Requires mu_.
  void dropWatchesUnderLocked(const std::string& dir, bool rm_from_kernel) REQUIRES(mu_) {
    takeAtOrUnder(wd_by_path_, dir, [&](const auto& kv) {
      if (rm_from_kernel) ::inotify_rm_watch(fd_, kv.second);
      watches_.erase(kv.second);
    });
    takeAtOrUnder(unwatched_, dir, [](const auto&) {});
    takeAtOrUnder(unlisted_, dir, [](const auto&) {});
  }

  // A directory renamed within the roots keeps its watches; only their paths change.
  void renameLocked(const std::string& from, const std::string& to) REQUIRES(mu_) {
    std::vector<std::pair<std::string, int>> moved;
    takeAtOrUnder(wd_by_path_, from, [&](const auto& kv) {
      moved.emplace_back(to + kv.first.substr(from.size()), kv.second);
    });
    std::string root = rootOfLocked(to);
    for (auto& [path, wd] : moved) {
      wd_by_path_[path] = wd;
      watches_[wd] = Watch{path, root};
    }
    std::vector<std::pair<std::string, std::int64_t>> branches;
    takeAtOrUnder(unwatched_, from, [&](const auto& kv) {
      branches.emplace_back(to + kv.first.substr(from.size()), kv.second);
    });
    for (auto& b : branches) unwatched_.insert(std::move(b));
    std::vector<std::pair<std::string, int>> unlisted;
    takeAtOrUnder(unlisted_, from, [&](const auto& kv) {
      unlisted.emplace_back(to + kv.first.substr(from.size()), kv.second);
    });
    for (auto& u : unlisted) unlisted_.insert(std::move(u));
  }

  // The root is deleted, moved or unmounted: none of its watches means anything now. It
  // stays registered as lost, so Coverage says it is not watched and AddRoot, once the
  // engine finds a root there again, watches it afresh. Requires mu_.
  void dropRootLocked(const std::string& root) REQUIRES(mu_) {
    dropWatchesUnderLocked(root, /*rm_from_kernel=*/true);
    roots_[root] = rootWatch{};
  }

  // The inotify instance failed: every watch went with it. Starts a new one, watches every
  // root again and asks for a rescan of each (changes may have been missed meanwhile). False
  // when that cannot be done, or keeps failing: the queue is then closed, so the loop ends
  // with an error instead of watching nothing.
  // The walks that cover the roots again are added to `walks`, for the caller to run
  // without mu_.
  bool recover(const base::Error& cause, std::vector<Event>& out, std::vector<treeWalk>& walks)
      EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    if (++failures_ > kMaxRecoveries) {
      logLine(fmt::format("watching: {}; giving up after {} attempts to watch again", cause,
                          kMaxRecoveries));
      out_.Close();
      return false;
    }
    logLine(fmt::format("watching: {}; watching every root again", cause));
    ::close(fd_);
    fd_ = newInstance();
    if (fd_ < 0) {
      logLine(fmt::format("watching: {}; giving up", base::OsError("inotify_init1", errno)));
      out_.Close();
      return false;
    }
    watches_.clear();
    wd_by_path_.clear();
    unwatched_.clear();
    unlisted_.clear();
    exhausted_by_system_ = false;
    std::vector<std::string> roots;
    for (const auto& [path, r] : roots_) roots.push_back(path);
    for (const auto& path : roots) {
      struct stat sb;
      if (::stat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        roots_[path] = rootWatch{};
      } else if (auto walk = registerRootLocked(path, sb); !walk) {
        logLine(fmt::format("watching {}: {}", path, walk.error()));
      } else {
        walks.push_back(std::move(*walk));
      }
      out.push_back(Event{path, true});
    }
    return true;
  }

  inotifyBackend(BackendOptions opt, inotifySeams seams,
                 std::pair<base::Context, base::CancelFunc> done)
      : opt_(std::move(opt)),
        seams_(std::move(seams)),
        done_(std::move(done.first)),
        close_done_(std::move(done.second)) {}

  void logLine(std::string_view msg) const { base::AreaLog(opt_.Log, "watch")(msg); }

  // Turns one buffer of inotify events into engine events, keeping the watch table current.
  // New directories are not walked here but added to `walks`, for the caller to run
  // without mu_.
  void handleLocked(const char* buf, std::size_t len, std::vector<Event>& out,
                    std::vector<treeWalk>& walks) REQUIRES(mu_) {
    std::unordered_set<std::string> seen;
    auto emit = [&](std::string path, bool rescan) {
      if (rescan || seen.insert(path).second) out.push_back(Event{std::move(path), rescan});
    };
    std::map<std::uint32_t, std::string> moved_from;  // cookie → old directory path
    for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      std::string name;
      if (ev.len > 0) name.assign(buf + off + sizeof ev, strnlen(buf + off + sizeof ev, ev.len));
      off += sizeof ev + ev.len;

      if (ev.mask & IN_Q_OVERFLOW) {
        // Lost events may have created, moved or deleted directories: bring the watches
        // back in line with the disk, and have every root rescanned.
        std::vector<std::string> roots;
        for (const auto& [root, r] : roots_) roots.push_back(root);
        for (const auto& root : roots) {
          if (wd_by_path_.contains(root)) walks.push_back(walkLocked({root}, root));
          emit(root, true);
        }
        continue;
      }
      auto it = watches_.find(ev.wd);
      if (it == watches_.end()) continue;
      const Watch w = it->second;
      bool is_root = w.path == w.root;
      if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        if (is_root) {
          emit(w.root, false);
          dropRootLocked(w.root);
        } else if (ev.mask & IN_IGNORED) {
          wd_by_path_.erase(w.path);
          watches_.erase(it);
        } else if (ev.mask & IN_UNMOUNT) {
          emit(w.path, false);
        }
        continue;
      }
      std::string path = name.empty() ? w.path : w.path + "/" + name;
      if (ev.mask & IN_ISDIR) {
        if (ev.mask & IN_MOVED_FROM) {
          moved_from[ev.cookie] = path;
        } else if (ev.mask & (IN_MOVED_TO | IN_CREATE)) {
          if (auto mf = moved_from.find(ev.cookie);
              (ev.mask & IN_MOVED_TO) && mf != moved_from.end()) {
            renameLocked(mf->second, path);
            moved_from.erase(mf);
          }
          // Watch it now rather than at the engine's next step, so that changes inside it
          // are reported from the start; what happened before the watch existed is found by
          // the engine's walk of the new directory.
          if (scan::SkipDir(name)) {
            dropWatchesUnderLocked(path, /*rm_from_kernel=*/true);
          } else {
            walks.push_back(walkLocked({path}, w.root));
          }
        } else if (ev.mask & IN_DELETE) {
          dropWatchesUnderLocked(path, /*rm_from_kernel=*/false);
        }
      }
      emit(std::move(path), false);
    }
    // A directory moved away without arriving under a watched directory left the roots:
    // its watches would report paths that no longer exist and use up the budget.
    for (const auto& [cookie, path] : moved_from)
      dropWatchesUnderLocked(path, /*rm_from_kernel=*/true);
  }

  // One event per root, asking for a check (`rescan` false) or a full rescan.
  std::vector<Event> rootEvents(bool rescan) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::vector<Event> out;
    for (const auto& [root, r] : roots_) out.push_back(Event{root, rescan});
    return out;
  }

  // Reads the inotify queue until Close. The mount table is watched too: a volume mounted or
  // unmounted anywhere below a root, which inotify reports only in part (never for a bind
  // mount), has every root checked, and the engine then looks at its mount points.
  void readLoop() EXCLUDES(mu_) {
    alignas(inotify_event) char buf[64 * 1024];
    std::vector<Event> batch;
    std::vector<treeWalk> walks;
    const int mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    auto send = [&]() {
      // Sent without mu_ held: a full queue blocks here until the loop catches up (the
      // kernel keeps queueing meanwhile and reports an overflow if it must), or until Close.
      for (auto& ev : batch) {
        if (!out_.Send(done_, std::move(ev))) return false;
      }
      return true;
    };
    // Watches for new directories are in place before their events go out, so that changes
    // inside them are reported from the start.
    auto walkAll = [&]() {
      for (auto& w : walks) addTree(std::move(w));
      walks.clear();
    };
    for (;;) {
      batch.clear();
      pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {mounts_fd, POLLPRI, 0}};
      std::optional<base::Error> failed;
      if (::poll(fds, mounts_fd >= 0 ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        failed = base::OsError("poll", errno);
      }
      if (done_.Done()) break;
      if (!failed && (fds[2].revents & (POLLPRI | POLLERR))) {
        batch = rootEvents(false);
        if (!send()) break;
        batch.clear();
      }
      if (!failed && !(fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) continue;
      ssize_t n = -1;
      if (!failed) {
        int fault = seams_.read_error ? seams_.read_error() : 0;
        if (fault != 0) {
          errno = fault;
        } else {
          n = ::read(fd_, buf, sizeof buf);
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) failed = base::OsError("read inotify", errno);
      }
      if (failed) {
        if (!recover(*failed, batch, walks)) break;
        walkAll();
        if (!send()) break;
        continue;
      }
      {
        base::MutexLock lock(mu_);
        failures_ = 0;
        handleLocked(buf, static_cast<std::size_t>(n), batch, walks);
      }
      walkAll();
      if (!send()) break;
    }
    if (mounts_fd >= 0) ::close(mounts_fd);
  }

  // Constant after construction.
  const BackendOptions opt_;
  const inotifySeams seams_;
  const base::Chan<Event> out_{kEventQueueSize};
  base::Context done_;  // cancelled by Close: blocked sends give up
  base::CancelFunc close_done_;

  // Set by the first AddRoot and replaced by the reader when it recovers, both under mu_;
  // read without the lock only by the reader itself. Close resets them (under mu_) only
  // after the reader has ended. Not GUARDED_BY for that reason.
  int fd_ = -1;
  int wake_fd_ = -1;
  std::thread reader_;

  // State below is protected by mu_. Never held across a directory walk.
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::int64_t limit_ GUARDED_BY(mu_) = 0;   // the system's max_user_watches (0 when unknown)
  std::int64_t budget_ GUARDED_BY(mu_) = 0;  // watches this backend allows itself
  // inotify_add_watch said ENOSPC: no more watches.
  bool exhausted_by_system_ GUARDED_BY(mu_) = false;
  std::map<std::string, rootWatch> roots_ GUARDED_BY(mu_);  // by root path, lost ones included
  std::uint64_t generations_ GUARDED_BY(mu_) = 0;           // registrations of roots so far
  int failures_ GUARDED_BY(mu_) = 0;                        // failed reads since the last good one
  std::unordered_map<int, Watch> watches_ GUARDED_BY(mu_);
  std::map<std::string, int> wd_by_path_ GUARDED_BY(mu_);  // ordered, so a subtree is one range
  // Unwatched branch → directories in it.
  std::map<std::string, std::int64_t> unwatched_ GUARDED_BY(mu_);
  // Watched directory that could not be listed → the errno: its subfolders are not watched.
  std::map<std::string, int> unlisted_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Backend> NewBackend(BackendOptions opt) {
  return std::make_unique<inotifyBackend>(std::move(opt), inotifySeams{});
}

std::unique_ptr<Backend> newInotifyBackend(BackendOptions opt, inotifySeams seams) {
  return std::make_unique<inotifyBackend>(std::move(opt), std::move(seams));
}

}  // namespace mirevo::watch
