#include "lock/lock.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/fs_error.h"
#include "base/fs_path.h"
#include "base/mutex.h"
#include "lock/lock_internal.h"
#include "lock/platform.h"

namespace mirevo::lock {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// A break file younger than this belongs to a process that is still breaking the lock.
constexpr auto kBreakAbandonedAfter = std::chrono::seconds(10);

// An owner writes its lock file after it started. A live process that started more than this
// after the file was written cannot have written it: its ID was reused. The slack covers file
// systems that keep times in whole or even seconds (FAT), clock ticks, and small clock steps.
constexpr auto kStartedAfterSlack = std::chrono::seconds(5);

// The lock files this process holds. A lock file naming this process's own ID was written by
// an earlier process that had the same ID (after a restart) unless it is listed here. Counted,
// because two threads may try the same lock at once; entries are made before the file is
// created, so another thread never sees our file without its entry. Keyed by heldKey().
class HeldLocks {
 public:
  void Add(const std::string& key) {
    base::MutexLock lock(mu_);
    ++count_[key];
  }
  void Remove(const std::string& key) {
    base::MutexLock lock(mu_);
    auto it = count_.find(key);
    if (it != count_.end() && --it->second == 0) count_.erase(it);
  }
  bool Contains(const std::string& key) {
    base::MutexLock lock(mu_);
    return count_.contains(key);
  }

 private:
  base::Mutex mu_;
  std::map<std::string, int> count_ GUARDED_BY(mu_);
};

// One spelling per lock file, so "dir/." and "dir" name the same lock.
std::string heldKey(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(base::PathFromUTF8(path), ec);
  if (ec) p = base::PathFromUTF8(path).lexically_normal();
  return base::UTF8FromPath(p);
}

HeldLocks& heldLocks() {
  static auto* held = new HeldLocks;  // never destroyed: Lock destructors may run at exit
  return *held;
}

// Whether the process that the lock file names still holds it.
bool ownerHolds(const Content& c, const FileSnapshot& file, const std::string& path,
                const Hooks& hooks) {
  if (c.pid == hooks.pid) return heldLocks().Contains(heldKey(path));
  if (!hooks.alive(c.pid)) return false;
  if (hooks.started) {
    const auto started = hooks.started(c.pid);
    if (started && *started > file.mtime + kStartedAfterSlack) return false;
  }
  return true;
}

std::string lockPath(std::string_view data_dir) {
  return base::UTF8FromPath(base::PathFromUTF8(data_dir) / kLockFileName);
}

Error lockedError(const Content& c, const std::string& path) {
  return Error::Typed(fmt::format("another mirevo-runner is using this index ({}, pid {}); stop it "
                                  "first (lock file: {})",
                                  c.command, c.pid, path),
                      LockedError{c.pid, c.command, path})
      .WithRetry(base::Retry::after_fix);
}

// Removes the lock file at `path` whose content `stale` was judged stale. The break file
// beside it makes sure that of two processes finding the same stale lock only one removes
// it: otherwise the slower one could delete the lock that the faster one has just taken.
Status breakStale(const std::string& path, const std::string& stale, const Hooks& hooks) {
  const std::string break_path = path + ".break";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto created = createExclusive(break_path, 0600, "");
    if (!created) return Fail(created.error());
    if (*created) {
      struct Cleanup {
        const std::string& p;
        ~Cleanup() { (void)base::RemoveIfExists(p); }
      } cleanup{break_path};
      auto current = readIfExists(path);
      if (!current) return Fail(current.error());
      if (!current->has_value()) return {};
      if ((*current)->content == stale) return base::RemoveIfExists(path);
      return {};  // someone took the lock meanwhile; the caller's next attempt sees them
    }
    std::error_code ec;
    const auto mtime = fs::last_write_time(base::PathFromUTF8(break_path), ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return Fail(base::FsError("stat " + break_path, ec));
    const auto age = hooks.clock->Now() - std::chrono::file_clock::to_sys(mtime);
    if (age <= kBreakAbandonedAfter) {
      return Fail(base::Errorf("another process is recovering lock file {}", path)
                      .WithRetry(base::Retry::may_help));
    }
    if (auto st = base::RemoveIfExists(break_path); !st) return st;
  }
  return Fail(base::Errorf("could not recover stale lock file {}", path));
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Hooks RealHooks(const base::Clock& clock) {
  return Hooks{&clock, Alive, currentPid(), processStartTime};
}

namespace {

// RealHooks without a clock, for reading who holds a lock, which never ages a break file.
Hooks processHooks() { return Hooks{nullptr, Alive, currentPid(), processStartTime}; }

}  // namespace

Result<Content> parse(std::string_view content) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < content.size()) {
    while (i < content.size() && isSpace(content[i])) ++i;
    const std::size_t start = i;
    while (i < content.size() && !isSpace(content[i])) ++i;
    if (i > start) fields.push_back(content.substr(start, i - start));
  }
  if (fields.size() != 2) return Fail("invalid lock content");
  std::string_view digits = fields[0];
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
    return Fail("invalid lock pid");
  }
  return Content{pid, std::string(fields[1])};
}

bool AliveFromQuery(const ProcessQuery& q) {
  switch (q.open) {
    case ProcessQuery::Open::access_denied:
      return true;
    case ProcessQuery::Open::invalid_parameter:
      return false;
    case ProcessQuery::Open::other_error:
      return true;
    case ProcessQuery::Open::ok:
      break;
  }
  constexpr std::uint32_t kStillActive = 259;
  return q.exit_code_read && q.exit_code == kStillActive;
}

Result<Lock> Acquire(std::string_view data_dir, std::string_view command,
                     const base::Clock& clock) {
  return Acquire(data_dir, command, RealHooks(clock));
}

Result<Lock> Acquire(std::string_view data_dir, std::string_view command, const Hooks& hooks) {
  // The content is read back by splitting at white space: a command that is not one word
  // would make our own lock look garbled, and so breakable by anyone.
  if (command.empty() || std::ranges::any_of(command, isSpace)) {
    return Fail(base::Errorf("invalid lock command \"{}\"", command));
  }
  const std::string path = lockPath(data_dir);
  const std::string content = fmt::format("{} {}\n", hooks.pid, command);
  const std::string key = heldKey(path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    heldLocks().Add(key);
    auto created = createExclusive(path, 0644, content);
    if (created && *created) return Lock(path, hooks.pid, key);
    heldLocks().Remove(key);
    if (!created) return Fail(created.error());
    auto existing = readIfExists(path);
    if (!existing) return Fail(existing.error());
    const FileSnapshot file = existing->value_or(FileSnapshot{});
    if (auto c = parse(file.content); c && ownerHolds(*c, file, path, hooks))
      return Fail(lockedError(*c, path));
    if (auto st = breakStale(path, file.content, hooks); !st) return Fail(st.error());
  }
  return Fail(base::Errorf("could not acquire lock at {}", path));
}

Lock::Lock(Lock&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      pid_(other.pid_),
      key_(std::move(other.key_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    path_ = std::exchange(other.path_, std::string());
    pid_ = other.pid_;
    key_ = std::move(other.key_);
  }
  return *this;
}

Lock::~Lock() { (void)Release(); }

Status Lock::Release() {
  if (path_.empty()) return {};
  auto existing = readIfExists(path_);
  if (!existing) return Fail(existing.error());
  if (existing->has_value()) {
    auto c = parse((*existing)->content);
    if (c && c->pid == pid_) {
      if (auto st = base::RemoveIfExists(path_); !st) return st;
    }
  }
  heldLocks().Remove(key_);
  path_.clear();
  return {};
}

Result<HolderInfo> Holder(std::string_view data_dir) { return Holder(data_dir, processHooks()); }

Result<HolderInfo> Holder(std::string_view data_dir, const Hooks& hooks) {
  const std::string path = lockPath(data_dir);
  auto existing = readIfExists(path);
  if (!existing) return Fail(existing.error());
  if (!existing->has_value()) return HolderInfo{};
  auto c = parse((*existing)->content);
  if (!c) return HolderInfo{};
  return HolderInfo{c->pid, c->command, ownerHolds(*c, **existing, path, hooks)};
}

}  // namespace mirevo::lock
