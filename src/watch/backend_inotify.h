#pragma once

// Test seams of the Linux backend. Not for other areas.

#include <functional>
#include <memory>
#include <string>

#include "watch/backend.h"

namespace mirevo::watch {

struct inotifySeams {
  // Called before each read of the inotify queue; a non-zero errno makes that read fail.
  std::function<int()> read_error{};
  // Called before each inotify instance is created; a non-zero errno makes that fail.
  std::function<int()> init_error{};
  // Called by a tree walk, without the backend's lock, before it takes that lock to watch
  // directory `dir` (an absolute path).
  std::function<void(const std::string& dir)> walking{};
  // Called before a tree walk lists the subfolders of watched directory `dir`; a non-zero
  // errno makes that listing fail.
  std::function<int(const std::string& dir)> list_error{};
};

// NewBackend with seams.
std::unique_ptr<Backend> newInotifyBackend(BackendOptions opt, inotifySeams seams);

}  // namespace mirevo::watch
