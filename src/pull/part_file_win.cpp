/*
 * Carries out a download's file steps on Windows. openFolder walks down from a base, checks each
 * level and keeps its open handle in the Folder; most other calls then join Folder::path with an
 * entry name and act by that full path, while sameFolder compares the last handles held. Entries
 * are opened as themselves rather than as a link's target and then judged from the open handle, so
 * the answer concerns the very file that was opened. A file made by createExclusive has to be
 * closed before renameNoReplace or removeIn can act on it.
 */
#include <windows.h>

#include "base/paths.h"
#include "base/win_util_win.h"
#include "pull/platform.h"

namespace mirevo::pull {
namespace {

// The long-path form: a deep root and a long name may pass MAX_PATH. That form takes no "/"
// and no "." or ".." names, so the path is cleaned first.
std::wstring longWide(const std::string& path) {
  return base::Widen(base::ExtendedLengthPathWindows(base::CleanWindows(path)));
}

// Whether the handle's file stands for another name (a link, a junction); a reparse point of
// another kind, such as a cloud-files folder, is the entry itself. A reparse point whose tag
// cannot be read counts as a link.
bool leadsElsewhere(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    // When the tag query fails, the plain attributes still tell an ordinary file or folder apart:
    // no reparse attribute gives false. If this query fails as well, the answer is true.
    BY_HANDLE_FILE_INFORMATION info;
    return !::GetFileInformationByHandle(h, &info) ||
           (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  return base::IsNameSurrogateWindows(tag.FileAttributes, tag.ReparseTag);
}

// Opens the folder at `path` without following a reparse point, sharing it for reading and
// writing but not for deletion, so that it cannot be moved or replaced while held.
base::Result<base::UniqueFd> holdFolder(const std::string& path, FollowLinks follow) {
  // CreateFileW opens a folder only with backup semantics. The reparse flag makes a link open as
  // itself; without it the handle would belong to the target and leadsElsewhere could not notice
  // the link.
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow == FollowLinks::no ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h =
      ::CreateFileW(longWide(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::Fail(base::WinError("open " + path, ::GetLastError()));
  base::UniqueFd held(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    return base::Fail(base::WinError("open " + path, ::GetLastError()));
  }
  // A plain file and an unwanted link both end in ERROR_DIRECTORY, so a caller sees one kind of
  // failure for either.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (follow == FollowLinks::no && leadsElsewhere(h))) {
    return base::Fail(base::WinError("open " + path, ERROR_DIRECTORY));
  }
  return held;
}

// Opens the entry at `path` for its attributes only, without following a reparse point;
// nothing when there is no such entry. `op` names the call in errors.
base::Result<std::optional<base::UniqueFd>> openEntry(const std::string& path,
                                                      std::string_view op) {
  HANDLE h =
      ::CreateFileW(longWide(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A missing folder on the way also counts as no entry. Other errors, such as access denied,
    // are passed on, so that "could not look" is not taken for "nothing there".
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return base::Fail(base::WinError(std::string(op) + " " + path, err));
  }
  return base::UniqueFd(h);
}

}  // namespace

base::Result<Folder> openFolder(const std::string& base, const std::vector<std::string>& below,
                                FollowLinks follow, MakeMissing make) {
  Folder out;
  out.path = base;
  // The base is opened but not made, even with MakeMissing::yes, so it must exist beforehand.
  auto first = holdFolder(base, FollowLinks::yes);
  if (!first) return base::Fail(first.error());
  out.held.push_back(std::move(*first));
  for (const std::string& name : below) {
    const std::string path = base::Join({out.path, name});
    // Creation is tried without looking first, so a folder that another process makes at the same
    // moment is no error. ERROR_ALREADY_EXISTS also comes back when a file or a link has the name;
    // holdFolder sorts those out next.
    if (make == MakeMissing::yes && !::CreateDirectoryW(longWide(path).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return base::Fail(base::WinError("mkdir " + path, ::GetLastError()));
    }
    auto next = holdFolder(path, follow);
    if (!next) return base::Fail(next.error());
    // For base C:\in and below {a, b} the loop ends with three handles and the path C:\in\a\b. The
    // last handle must be the folder itself, because sameFolder looks at that one.
    out.held.push_back(std::move(*next));
    out.path = path;
  }
  return out;
}

base::Result<bool> sameFolder(const Folder& a, const Folder& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  // back() needs a Folder filled by openFolder, which puts in at least the base's handle; a
  // default-made Folder has none.
  if (!::GetFileInformationByHandle(a.held.back().Get(), &ia)) {
    return base::Fail(base::WinError("stat " + a.path, ::GetLastError()));
  }
  if (!::GetFileInformationByHandle(b.held.back().Get(), &ib)) {
    return base::Fail(base::WinError("stat " + b.path, ::GetLastError()));
  }
  // A file index is unique only within its volume, so the serial number has to match too.
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

base::Result<base::UniqueFd> createExclusive(const Folder& folder, const std::string& name) {
  const std::string path = base::Join({folder.path, name});
  HANDLE h =
      ::CreateFileW(longWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::Fail(base::WinError("open " + path, ::GetLastError()));
  return base::UniqueFd(h);
}

base::Result<FileId> fileId(const base::UniqueFd& fd, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(fd.Get(), &info)) {
    return base::Fail(base::WinError("stat " + path, ::GetLastError()));
  }
  // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1
  // and low 2 give 4294967298.
  return FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

base::Result<std::optional<FileId>> entryId(const Folder& folder, const std::string& name) {
  const std::string path = base::Join({folder.path, name});
  auto held = openEntry(path, "stat");
  if (!held) return base::Fail(held.error());
  if (!*held) return std::nullopt;
  // The id belongs to the file and not to its name, so two hard links to one file give equal ids.
  auto id = fileId(**held, path);
  if (!id) return base::Fail(id.error());
  return *id;
}

base::Status removeIn(const Folder& folder, const std::string& name) {
  const std::string path = base::Join({folder.path, name});
  // A missing folder gives ERROR_PATH_NOT_FOUND, which stays an error here, unlike in openEntry.
  if (!::DeleteFileW(longWide(path).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return base::Fail(base::WinError("remove " + path, ::GetLastError()));
  }
  return {};
}

base::Status syncFile(const base::UniqueFd& fd, const std::string& path) {
  // FlushFileBuffers needs a handle with write access, like the one from createExclusive; a
  // read-only one from openRegularIn is refused.
  if (!::FlushFileBuffers(fd.Get()))
    return base::Fail(base::WinError("sync " + path, ::GetLastError()));
  return {};
}

base::Status renameNoReplace(const Folder& folder, const std::string& from, const std::string& to) {
  const std::string src = base::Join({folder.path, from});
  const std::string dst = base::Join({folder.path, to});
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists; write-through makes the
  // new name durable before the call returns.
  if (!::MoveFileExW(longWide(src).c_str(), longWide(dst).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return base::Fail(base::WinError("rename " + src + " " + dst, ::GetLastError()));
  }
  return {};
}

// Nothing is flushed here: for a file moved in, the write-through flag in renameNoReplace does
// this work, so that flag must stay.
base::Status syncFolder(const Folder&) { return {}; }

namespace {

// Unix nanoseconds of a file time (100 ns ticks since 1601).
std::int64_t unixNanos(FILETIME t) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
  // The number subtracted is 1970 in ticks: that value itself gives 0, and 10,000,000 ticks more
  // give 1,000,000,000 ns, one second.
  return (ticks - 116444736000000000) * 100;
}

FileInfo infoOf(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  FileInfo out;
  out.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !leadsElsewhere(h) &&
                ::GetFileType(h) == FILE_TYPE_DISK;
  // Size and time keep their defaults for anything else, so callers must look at `regular` before
  // using them.
  if (!out.regular) return out;
  out.size =
      static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  out.mtime_ns = unixNanos(info.ftLastWriteTime);
  return out;
}

}  // namespace

base::Result<base::UniqueFd> openRegularIn(const Folder& folder, const std::string& name) {
  const std::string path = base::Join({folder.path, name});
  // Without backup semantics a folder already fails in this call. A link opens as itself and is
  // turned down below through infoOf.
  HANDLE h = ::CreateFileW(
      longWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::Fail(base::WinError("open " + path, ::GetLastError()));
  base::UniqueFd out(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    return base::Fail(base::WinError("stat " + path, ::GetLastError()));
  }
  // A placeholder's content lives elsewhere: reading it would fetch it over the network.
  if (!infoOf(h, info).regular || base::IsPlaceholderAttributesWindows(info.dwFileAttributes)) {
    return base::Fail(base::WinError("open " + path, ERROR_INVALID_PARAMETER));
  }
  return out;
}

base::Result<std::optional<FileInfo>> statIn(const Folder& folder, const std::string& name) {
  const std::string path = base::Join({folder.path, name});
  auto held = openEntry(path, "lstat");
  if (!held) return base::Fail(held.error());
  if (!*held) return std::nullopt;
  auto info = statOpen(**held, path);
  if (!info) return base::Fail(info.error());
  return *info;
}

base::Result<FileInfo> statOpen(const base::UniqueFd& fd, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(fd.Get(), &info)) {
    return base::Fail(base::WinError("stat " + path, ::GetLastError()));
  }
  return infoOf(fd.Get(), info);
}

base::Result<std::size_t> readSome(const base::UniqueFd& fd, std::span<char> buf,
                                   const std::string& path) {
  DWORD n = 0;
  // ReadFile takes a 32-bit count, and a plain cast would turn a 4 GiB buffer into 0, which looks
  // like the end of the file. The cap is 1 GiB, so a larger buffer may come back partly filled and
  // the caller has to go on until 0. An empty buffer also yields 0.
  const DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
  if (!::ReadFile(fd.Get(), buf.data(), want, &n, nullptr)) {
    return base::Fail(base::WinError("read " + path, ::GetLastError()));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace mirevo::pull
