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

// True when `child` is `parent` or lies below it, compared lexically.
bool isInside(std::string_view parent, std::string_view child);

// True when the digest is 64 lower-case hex digits, the size is not negative and the URL has
// a host and the scheme http or https (any letter case).
bool validWantedItem(const cloud::WantedItem& item);

// Where one wanted item goes.
struct pullDestination {
  std::string finalPath;
  std::string partPath;  // finalPath + ".part"
  std::string relPath;   // finalPath relative to the root, "/"-separated
  bool adopted = false;  // a file with the item's content is already at finalPath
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

// True when every folder from `root` (excluded) down to `folder` that exists is a folder
// itself, not a link, a junction or a file; the first missing one ends the walk. Errors other
// than absence are returned.
base::Result<bool> realFolders(const std::string& root, const std::string& folder);

// True when the regular file at `path` (a link is not followed) has exactly this lower-case
// hex SHA-256; any read error is no match. Fails with the context's error once it has ended,
// even in the middle of a large file.
base::Result<bool> fileHasSHA(const base::Context& ctx, const std::string& path,
                              std::string_view sha256);

// The nearest existing path at or above `path`, which must be a folder: otherwise "<found> is
// not a directory". Errors other than absence are returned; nothing existing up to the top
// fails with the last absence error.
base::Result<std::string> existingDirectory(const std::string& path);

// The first 8 characters of a digest (all of it when shorter).
std::string shortSHA(std::string_view sha256);

// Size and modification time of a regular file, a link not followed; nullopt when nothing is
// at `path`. Errors other than absence are returned.
struct fileStat {
  bool regular = false;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // Unix nanoseconds
};
base::Result<std::optional<fileStat>> statNoFollow(const std::string& path);

}  // namespace mirevo::cloudsync
