#pragma once

// The file toolkit every area uses for files it reads or owns: an owning descriptor, reading a
// whole file, writing all of a buffer, and removing a file that may already be gone. One
// implementation per platform (file_posix.cpp, file_win.cpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace mirevo::base {

// An open file descriptor (a HANDLE on Windows), closed when destroyed. Move-only.
class UniqueFd {
 public:
#ifdef _WIN32
  using Native = void*;  // HANDLE
#else
  using Native = int;
#endif

  UniqueFd() = default;
  // Takes ownership of `h`; an invalid value (-1, INVALID_HANDLE_VALUE) makes an empty one.
  explicit UniqueFd(Native h) : raw_(toRaw(h)) {}
  UniqueFd(UniqueFd&& other) noexcept : raw_(std::exchange(other.raw_, kNone)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  bool Valid() const { return raw_ != kNone; }
  // The descriptor, still owned here; invalid when empty.
  Native Get() const { return fromRaw(raw_); }
  // Gives up ownership without closing.
  Native Release() { return fromRaw(std::exchange(raw_, kNone)); }
  // Closes the descriptor held (if any), ignoring errors, and owns `h` instead.
  void Reset(Native h = fromRaw(kNone));
  // Closes now and reports what the close said ("close <name>: ..."): after a write, the
  // close may be the first to learn that the data did not reach the file. Empty: success.
  Status Close(std::string_view name);

 private:
  static constexpr std::intptr_t kNone = -1;
#ifdef _WIN32
  static std::intptr_t toRaw(Native h) { return reinterpret_cast<std::intptr_t>(h); }
  static Native fromRaw(std::intptr_t r) { return reinterpret_cast<Native>(r); }
#else
  static std::intptr_t toRaw(Native h) { return h < 0 ? kNone : h; }
  static Native fromRaw(std::intptr_t r) { return static_cast<Native>(r); }
#endif

  std::intptr_t raw_ = kNone;
};

// Reads from `fd`'s current position to the end of the file. Errors read "read <name>: ...".
Result<std::string> ReadAll(const UniqueFd& fd, std::string_view name);

// The whole content of `path`. Errors read "open <path>: <reason>" or "read <path>: ...",
// with the system's error number kept (Errno()).
Result<std::string> ReadFile(const std::string& path);

// Writes all of `bytes` to `fd`, carrying on after interrupted and partial writes. Errors
// read "write <name>: <reason>".
Status WriteAll(const UniqueFd& fd, std::string_view bytes, std::string_view name);

// Removes the file `path`; one that does not exist is success, since the goal is that it not
// exist. Other errors read "remove <path>: <reason>".
Status RemoveIfExists(const std::string& path);

}  // namespace mirevo::base
