#pragma once

// Small Win32 helpers shared by the test programs.

#include <string>
#include <string_view>

namespace mirevo::wintest {

// UTF-8 ⇄ UTF-16, the way the product converts paths for the wide Win32 calls.
std::string Utf8(std::wstring_view w);
std::wstring Wide(std::string_view s);

// A fresh directory under the system's temporary directory, removed with its content on
// destruction. Its name holds non-ASCII letters so that a path passed through the ANSI code
// page somewhere fails instead of passing by luck.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory as a UTF-8 path with backslashes and no trailing separator.
  const std::string& path() const { return path_; }
  // path() + "\\" + rel.
  std::string Sub(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes `content` to `path` (UTF-8), replacing it; REQUIREs success.
void WriteFileOrDie(const std::string& path, std::string_view content);

}  // namespace mirevo::wintest
