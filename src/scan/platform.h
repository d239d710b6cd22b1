#pragma once

// File-system calls of the scanner, one implementation per platform (fs_posix.cpp,
// fs_win.cpp). Paths are UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace mirevo::scan {

// A file opened for sequential reading; closed when destroyed.
class InputFile {
 public:
  // Opens `path` for reading. The error reads like "open <path>: <reason>".
  static base::Result<InputFile> Open(const std::string& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads up to buf.size() bytes; 0 means the end of the file.
  base::Result<std::size_t> Read(std::span<std::byte> buf);

 private:
  InputFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  std::intptr_t handle_;  // file descriptor or HANDLE; -1 once moved from
};

// One directory entry. Links are never followed: a link is "other", whatever it points to.
struct DirEntry {
  enum class Type { directory, regular, other };
  std::string name;
  Type type = Type::other;
  // For entries that are not directories: size and modification time in whole Unix seconds,
  // or the error met reading them (the type is then "other").
  std::int64_t size = 0;
  std::int64_t mtime_unix = 0;
  std::optional<base::Error> info_err;
};

// The entries of directory `path` (not "." and ".."), in no particular order. The error reads
// like "open <path>: <reason>".
base::Result<std::vector<DirEntry>> listDir(const std::string& path);

// Whether `path` (links followed) is a directory; the status error reads like
// "stat <path>: <reason>".
base::Result<bool> isDirectory(const std::string& path);

// Opens directory `path` and reads one entry: success when that works or the directory is
// empty; otherwise the error.
base::Status probeDir(const std::string& path);

// Logical processors available to this process.
int logicalCPUs();

// The platform's path separator as text.
inline constexpr char kSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

}  // namespace mirevo::scan
