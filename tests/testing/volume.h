#pragma once

#include <string>

namespace mirevo::testing {

// A volume of its own (a tmpfs) whose content survives being unmounted from the place a test
// mounts it: the tmpfs is mounted once at a private directory and bind-mounted where wanted,
// so unmounting and mounting again shows the same files with the same times. Needs the right
// to mount (root); Error() says why not otherwise, and the test skips.
class Volume {
 public:
  // Mounts a fresh tmpfs at `store`, a directory that exists and that the test owns.
  explicit Volume(std::string store);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // Empty when the volume exists; else why it could not be made.
  const std::string& Error() const { return error_; }
  const std::string& Store() const { return store_; }
  // Mounts the volume at `point` (an existing directory); "" or the system's error.
  std::string MountAt(const std::string& point);
  // Unmounts it from `point`; "" or the system's error.
  std::string UnmountFrom(const std::string& point);

 private:
  std::string store_;
  std::string error_;
  std::string mounted_at_;
};

}  // namespace mirevo::testing
