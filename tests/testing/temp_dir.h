#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mirevo::testing {

// A fresh directory under the system temporary directory, removed with everything in it
// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / rel as a string.
  std::string Sub(std::string_view rel) const;
  // Writes `content` to path()/rel, creating parent directories; returns the full path.
  std::string Write(std::string_view rel, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The permission bits of `p` (mode & 07777); fails the current test when it cannot stat it.
unsigned PermBits(const std::filesystem::path& p);

// Reads a whole file; fails the current test when it cannot.
std::string ReadFile(const std::filesystem::path& p);

}  // namespace mirevo::testing
