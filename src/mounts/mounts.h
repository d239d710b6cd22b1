#pragma once

// Volumes mounted below a root. A share or disk mounted inside a root (a NAS at
// ~/Pictures/NAS inside the root ~/Pictures) that is unmounted leaves an empty directory
// behind; without knowing it was a mount point, a scan or the watcher would take every file
// on it for deleted. The mount points below each root are therefore remembered in the index,
// and a remembered one that is not mounted now is unavailable: nothing below it is observed
// or marked missing until it is back.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/db.h"

namespace mirevo::mounts {

// One file system mounted on a directory.
struct Mount {
  std::int64_t id = 0;  // the system's mount ID: a new mount on the same point gets a new one
  std::string point;    // absolute path of the mount point
  std::string fstype;   // "ext4", "nfs", "proc", ...
  std::uint64_t dev = 0;

  bool operator==(const Mount&) const = default;
};

// True when the directory open on `fd`, which lies on device `dev` unlike its parent, is on
// a kernel file system. Call it only where the device changes: it costs a system call.
// False where the system cannot tell.
bool OnKernelFS(int fd, std::uint64_t dev);

// What changed below a root since the previous Refresh, as "/"-separated relative paths.
struct Change {
  std::vector<std::string> gone;  // remembered mount points no longer mounted
  std::vector<std::string> back;  // mounted again, or mounted anew on the same point
};

// The mount points below one root, remembered across passes and processes in the index.
// Not thread-safe: one task uses it.
class Tracker {
 public:
  Tracker(std::string root_path, std::int64_t root_id)
      : root_(std::move(root_path)), root_id_(root_id) {}

  // Reads the remembered points (on the first call) and the mount table, remembers what is
  // mounted below the root now, forgets a point that is not mounted when no live row of the
  // root lies below it, and says what changed since the previous call. On the first call,
  // `gone` lists the remembered points that are not mounted. When the mount table cannot be
  // read, every remembered point counts as unavailable.
  base::Result<Change> Refresh(const base::Context& ctx, index::DB& db);
  // Same, with the mount table given (tests).
  base::Result<Change> RefreshWith(const base::Context& ctx, index::DB& db,
                                   const base::Result<std::vector<Mount>>& table);

  // Remembered mount points that are not mounted now, in byte order.
  const std::set<std::string>& Unavailable() const { return unavailable_; }
  // True when `rel` is an unavailable point or lies below one.
  bool Covers(std::string_view rel) const;
  // The absolute path of a relative one below the root.
  std::string Abs(std::string_view rel) const;

 private:
  base::Status load(const base::Context& ctx, index::DB& db);
  base::Status save(const base::Context& ctx, index::DB& db);

  const std::string root_;
  const std::int64_t root_id_;
  bool loaded_ = false;
  std::set<std::string> remembered_;             // as stored in the index
  std::map<std::string, std::int64_t> mounted_;  // mounted now: point → mount ID
  std::set<std::string> unavailable_;
};

// The index key under which the mount points below a root are remembered.
std::string StateKey(std::int64_t root_id);

}  // namespace mirevo::mounts
