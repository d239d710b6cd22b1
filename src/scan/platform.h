#pragma once

// File-system calls of the scanner, one implementation per platform (fs_posix.cpp,
// fs_win.cpp). Paths are UTF-8.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "scan/scan.h"

namespace mirevo::scan {

// What an open file or directory is now.
struct FileInfo {
  bool regular = false;      // a regular file (not a link, directory, pipe, device, ...)
  bool placeholder = false;  // content not on this computer (a cloud placeholder); Windows
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the Unix epoch
  FileID id;
};

// A file opened for sequential reading; closed when destroyed.
class InputFile {
 public:
  // Opens `path` for reading without following a link in its last element and without
  // blocking (a pipe opens, and is refused by the caller after Stat). The error reads like
  // "open <path>: <reason>".
  static base::Result<InputFile> Open(const std::string& path);
  InputFile(InputFile&& other) noexcept = default;
  InputFile& operator=(InputFile&&) = delete;

  // Reads up to buf.size() bytes; 0 means the end of the file.
  base::Result<std::size_t> Read(std::span<std::byte> buf);
  // What the open file is now; the error reads like "fstat <path>: <reason>".
  base::Result<FileInfo> Stat() const;
  const std::string& path() const { return path_; }

 private:
  friend class Dir;
  InputFile(std::string path, base::UniqueFd file)
      : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  base::UniqueFd file_;
};

// One directory entry. Links are never followed: a link is "other", whatever it points to.
struct DirEntry {
  enum class Type { directory, regular, placeholder, other };
  std::string name;
  Type type = Type::other;
  // For regular files and placeholders: size, modification time and identity as listed,
  // or the error met reading them (the type is then "other").
  Seen seen;
  std::optional<base::Error> info_err;
};

// An open directory of the walk. Its entries are opened relative to it, never by a path from
// the root, so a directory or file swapped for a link after the walk met it is not followed
// and there is no limit on the depth of a path. Shared by the walker and the hashing tasks
// (which open the files it lists); safe to use from several threads once opened.
class Dir {
 public:
  using Ref = std::shared_ptr<const Dir>;

  // Opens the root folder `path`; a link as its last element is refused with "not a
  // directory". Errors read like "open <path>: <reason>".
  static base::Result<Ref> OpenRoot(const std::string& path);
  // Opens subdirectory `name`, whose full path is `path`, without following a link. Fails with
  // ErrChanged when the entry is no longer a directory; otherwise like "open <path>: ...".
  base::Result<Ref> OpenSub(const std::string& name, std::string path) const;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // The entries (not "." and ".."), in no particular order. The error reads like
  // "readdirent <path>: <reason>". Called once, by one thread.
  base::Result<std::vector<DirEntry>> List() const;
  // Reads one entry: success when that works or the directory is empty. Instead of List, for
  // a directory that is only checked.
  base::Status ProbeList() const;
  // Success when the directory can be entered, not only listed; the error reads like
  // "lstat <path>: <reason>".
  base::Status ProbeEnter() const;
  // Opens entry `name` (full path `path`) like InputFile::Open, relative to this directory.
  base::Result<InputFile> OpenFile(const std::string& name, std::string path) const;

  const std::string& path() const { return path_; }
  // The name of the kernel file system this directory is on ("proc", "sysfs", ...), or
  // empty for a file system that holds files. Examined only when the directory lies on
  // another device than its parent.
  std::string_view kernelFS() const { return kernel_fs_; }

 private:
  Dir(std::string path, base::UniqueFd dir, std::uint64_t device, std::string_view kernel_fs)
      : path_(std::move(path)), dir_(std::move(dir)), device_(device), kernel_fs_(kernel_fs) {}

  // Constant after construction.
  const std::string path_;
  const base::UniqueFd dir_;
  const std::uint64_t device_;        // volume of the directory
  const std::string_view kernel_fs_;  // static text
};

// Whether `path` is a directory (a link to one is not); the status error reads like
// "stat <path>: <reason>".
base::Result<bool> isDirectory(const std::string& path);

// The kernel file system's name for a file-system type number (statfs f_type), or empty when
// the type holds ordinary files. Pure, so it is tested on any system.
std::string_view kernelFSName(std::int64_t fs_type);

// Logical processors available to this process.
int logicalCPUs();

// How many folders a scan may hold open for files waiting to be hashed, beyond those the walk
// is inside of: half of what this process may open, leaving the other half to the index, the
// files being read and connections.
std::size_t openFolderBudget();

// The platform's path separator as text.
inline constexpr char kSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

}  // namespace mirevo::scan
