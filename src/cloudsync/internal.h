#pragma once

// Pieces of the sync and pull passes, internal to the area and its tests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloud/operations.h"
#include "index/db.h"
#include "pull/download.h"

namespace mirevo::cloudsync {

// Unix nanoseconds of a time point, as the index stores times.
std::int64_t unixNanos(std::chrono::system_clock::time_point t);

// The inbox with its links resolved, and the first registered root (in stored order) that
// holds it; Root::Path is that root's path with its links resolved.
struct inboxRoot {
  std::string inbox;
  index::Root root;
};

// Finds the inbox's root. Fails with "inbox <inbox> is not inside any root; run
// `mirevo-runner config inbox <path>` again" when the inbox cannot be resolved or no root
// holds it (a root that cannot be resolved is passed over); a listing error is returned as is.
base::Result<inboxRoot> pullInboxRoot(const base::Context& ctx, index::DB& db,
                                      std::string_view inbox);

// `path` (a part file named in the journal) as a path below `root` (links resolved): itself
// when it lies below the root lexically, else the same file reached through the first folder
// of its way that resolves to the root (a link to it, a name it had before being moved);
// nullopt when none does.
std::optional<std::string> pathBelowRoot(const std::string& root, const std::string& path);

// True when `child` is `parent` or lies below it, compared lexically.
bool isInside(std::string_view parent, std::string_view child);

// True when the digest is 64 lower-case hex digits, the size is not negative and the URL has
// a host and the scheme http or https (any letter case).
bool validWantedItem(const cloud::WantedItem& item);

// Size and modification time of a regular file, a link not followed.
using fileStat = pull::FileInfo;

// Where one wanted item goes.
struct pullDestination {
  std::string finalPath;
  std::string partPath;  // finalPath + ".part"
  std::string relPath;   // finalPath relative to the root, "/"-separated
  bool adopted = false;  // a file with the item's content is already at finalPath
  fileStat found;        // when adopted: that file's size and time, as read
};

// The first free name for `item` in its year/month folder of `inbox`: the name itself, then
// "<stem>-1<ext>", "<stem>-2<ext>" and so on. A name in `claimed` or with a ".part" file
// beside it is passed over; one holding a regular file of the item's size and digest is taken
// as adopted; one holding anything else is passed over. Below a link on the way from the root
// to the folder, nothing is adopted and the first unclaimed name is taken. `now` stands in for
// a missing capture time. File-system errors other than absence fail the search, and so does
// the end of `ctx` while a candidate is being read.
base::Result<pullDestination> findPullDestination(const base::Context& ctx,
                                                  const std::string& inbox, const index::Root& root,
                                                  const std::set<std::string>& claimed,
                                                  const cloud::WantedItem& item,
                                                  std::chrono::system_clock::time_point now);

// The search of findPullDestination in `held`, the item's folder `folder` (at `name` and its
// numbered forms) as held from the root: the candidates are looked up and read in the held
// folder only, and a match is adopted only if the folder is still at its path afterwards.
base::Result<pullDestination> pickPullDestination(const base::Context& ctx,
                                                  const pull::HeldFolder& held,
                                                  const std::string& folder,
                                                  const std::string& name, const index::Root& root,
                                                  const std::set<std::string>& claimed,
                                                  const cloud::WantedItem& item);

// The nearest existing path at or above `path`, which must be a folder: otherwise "<found> is
// not a directory". Errors other than absence are returned; nothing existing up to the top
// fails with the last absence error.
base::Result<std::string> existingDirectory(const std::string& path);

// The first 8 characters of a digest (all of it when shorter).
std::string shortSHA(std::string_view sha256);

// What is at `path`, a link not followed; nullopt when nothing is there. Errors other than
// absence are returned.
base::Result<std::optional<fileStat>> statNoFollow(const std::string& path);

}  // namespace mirevo::cloudsync
