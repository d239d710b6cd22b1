/*
 * Mounts a small tmpfs on a store directory and bind-mounts it elsewhere, so one filesystem can
 * come and go at a path. The constructor keeps a failure in error_; MountAt and UnmountFrom return
 * theirs, empty on success. The destructor detaches lazily, so files still open do not block it.
 */
#include "testing/volume.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

namespace mirevo::testing {

namespace {

std::string failure(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + ::strerror(errno);
}

}  // namespace

Volume::Volume(std::string store) : store_(std::move(store)) {
  if (::mount("tmpfs", store_.c_str(), "tmpfs", 0, "size=8m") != 0) {
    error_ = failure("mount tmpfs at", store_) + " (mounting needs root)";
  }
}

Volume::~Volume() {
  if (!mounted_at_.empty()) ::umount2(mounted_at_.c_str(), MNT_DETACH);
  // An empty error_ means the constructor's mount succeeded and is ours to undo.
  if (error_.empty()) ::umount2(store_.c_str(), MNT_DETACH);
}

std::string Volume::MountAt(const std::string& point) {
  if (::mount(store_.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return failure("bind-mount at", point);
  mounted_at_ = point;
  return {};
}

std::string Volume::UnmountFrom(const std::string& point) {
  // Without MNT_DETACH, a mount still in use makes this fail.
  if (::umount2(point.c_str(), 0) != 0) return failure("unmount", point);
  if (mounted_at_ == point) mounted_at_.clear();
  return {};
}

}  // namespace mirevo::testing
