#pragma once

// The mount table behind Tracker and OnKernelFS: read from /proc on Linux (mounts_linux.cpp),
// absent elsewhere (mounts_other.cpp).

#include <string_view>
#include <vector>

#include "base/error.h"
#include "mounts/mounts.h"

namespace mirevo::mounts {

// Parses the text of /proc/self/mountinfo. Malformed lines are passed over; octal escapes in
// paths ("\040" for a space) are decoded.
std::vector<Mount> ParseMountInfo(std::string_view text);

// The process's mount table. Fails where the system has none to read (not Linux).
base::Result<std::vector<Mount>> ReadMountTable();

// True for file systems that hold the kernel's state rather than anybody's files (proc,
// sysfs, devtmpfs, devpts, cgroup, debugfs, tracefs, securityfs, bpf, configfs, mqueue,
// hugetlbfs, pstore, ...): never walked, watched or indexed.
bool KernelFS(std::string_view fstype);

}  // namespace mirevo::mounts
