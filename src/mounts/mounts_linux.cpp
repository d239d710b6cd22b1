/*
 * Reads the mount table from /proc and tells whether an open directory is on a kernel file system.
 * The magic number from fstatfs settles most types without the table. Only the magic that devtmpfs
 * shares with ordinary memory file systems leads to a table lookup, by device number.
 */
#include <linux/magic.h>
#include <sys/vfs.h>

#include <array>

#include "base/file.h"
#include "mounts/platform.h"

namespace mirevo::mounts {

base::Result<std::vector<Mount>> ReadMountTable() {
  // Read whole: the table changes between reads of its pieces.
  auto text = base::ReadFile("/proc/self/mountinfo");
  if (!text) return base::Fail(text.error());
  return ParseMountInfo(*text);
}

bool OnKernelFS(int fd, std::uint64_t dev) {
  struct statfs sfs;
  // A failed call counts as "not a kernel file system", the same answer as for an unknown type.
  if (::fstatfs(fd, &sfs) != 0) return false;
  static constexpr std::array<unsigned long, 19> kMagic = {PROC_SUPER_MAGIC,
                                                           SYSFS_MAGIC,
                                                           DEVPTS_SUPER_MAGIC,
                                                           CGROUP_SUPER_MAGIC,
                                                           CGROUP2_SUPER_MAGIC,
                                                           DEBUGFS_MAGIC,
                                                           TRACEFS_MAGIC,
                                                           SECURITYFS_MAGIC,
                                                           BPF_FS_MAGIC,
                                                           0x62656570 /* configfs */,
                                                           0x19800202 /* mqueue */,
                                                           HUGETLBFS_MAGIC,
                                                           PSTOREFS_MAGIC,
                                                           BINFMTFS_MAGIC,
                                                           EFIVARFS_MAGIC,
                                                           0x65735543 /* fusectl */,
                                                           SELINUX_MAGIC,
                                                           NSFS_MAGIC,
                                                           AUTOFS_SUPER_MAGIC};
  // Compared as unsigned, because a magic with its top bit set, such as SELINUX_MAGIC, would be
  // negative in a signed 32-bit f_type.
  const auto type = static_cast<unsigned long>(sfs.f_type);
  for (unsigned long m : kMagic) {
    if (type == m) return true;
  }
  // devtmpfs reports the magic of tmpfs (or ramfs): only the mount table tells them apart.
  if (type == TMPFS_MAGIC || type == RAMFS_MAGIC) {
    // If the table cannot be read, the directory is taken for ordinary content.
    if (auto table = ReadMountTable()) {
      for (const Mount& m : *table) {
        // Mounts with the same device number show the same file system, so the first match is
        // enough. The match relies on makeDev encoding numbers as the C library does.
        if (m.dev == dev) return KernelFS(m.fstype);
      }
    }
  }
  return false;
}

}  // namespace mirevo::mounts
