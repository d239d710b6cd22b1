#pragma once

// File-system calls of a download, one implementation per platform (part_file_posix.cpp,
// part_file_win.cpp). Internal to the area.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "pull/download.h"

namespace mirevo::pull {

// The folder a download's files go into, held open: the part file, its removal and the final
// move all happen inside this very folder, whatever is renamed or linked around it meanwhile.
struct Folder {
  std::string path;
#ifdef _WIN32
  std::vector<base::UniqueFd> held;  // the folders on the way, kept from being moved or deleted
#else
  base::UniqueFd fd;
#endif
};

// Whether a link met on the way to a folder may be followed.
enum class FollowLinks { yes, no };
// Whether folders missing on the way are made.
enum class MakeMissing { yes, no };

// Opens `base`, then each of `below` in turn inside the previous one. With MakeMissing::yes
// the ones that are missing are made (permissions 0755 less the umask) and the folder each is
// made in is synced; else a missing one fails with the system's error. With FollowLinks::no a
// link (or anything but a folder) in `below` fails with the system's error; `base` itself is
// always followed. Errors: "open PATH: ...", "mkdir PATH: ...", "sync PATH: ...".
base::Result<Folder> openFolder(const std::string& base, const std::vector<std::string>& below,
                                FollowLinks follow, MakeMissing make = MakeMissing::yes);

// Whether the two held folders are the same folder on disk.
base::Result<bool> sameFolder(const Folder& a, const Folder& b);

// Whether the system error of `e` says that a folder on the way is missing, a link, or not a
// folder: nothing of ours is reachable there.
bool unreachable(const base::Error& e);

// Creates `name` in `folder` for writing (0644 less the umask), never through a link; fails
// with the system's "exists" error when anything is there.
base::Result<base::UniqueFd> createExclusive(const Folder& folder, const std::string& name);
// Which file an entry is: its volume and its number there.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};
// The identity of the open file.
base::Result<FileId> fileId(const base::UniqueFd& fd, const std::string& path);
// The identity of the entry `name` of `folder`, a link itself and never its target; nullopt
// when nothing is there.
base::Result<std::optional<FileId>> entryId(const Folder& folder, const std::string& name);

// Removes the file `name` of `folder`; one already gone is success.
base::Status removeIn(const Folder& folder, const std::string& name);
// Flushes the file's data to stable storage.
base::Status syncFile(const base::UniqueFd& fd, const std::string& path);
// Moves `from` to `to` inside `folder`, failing with the system's "exists" error instead of
// replacing anything at `to`, even a file created a moment ago.
base::Status renameNoReplace(const Folder& folder, const std::string& from, const std::string& to);
// Makes the folder's entries (a file moved in) durable.
base::Status syncFolder(const Folder& folder);

// Opens the file `name` of `folder` for reading, never through a link and never waiting on a
// pipe or a device; anything but a regular file fails.
base::Result<base::UniqueFd> openRegularIn(const Folder& folder, const std::string& name);
// What is at `name` in `folder`, a link not followed; nullopt when nothing is there.
base::Result<std::optional<FileInfo>> statIn(const Folder& folder, const std::string& name);
// Size and modification time of the open regular file.
base::Result<FileInfo> statOpen(const base::UniqueFd& fd, const std::string& path);
// Reads up to buf.size() bytes at the file's position; 0 at its end.
base::Result<std::size_t> readSome(const base::UniqueFd& fd, std::span<char> buf,
                                   const std::string& path);

}  // namespace mirevo::pull
