// Systems without a readable mount table: nested volumes are not tracked, and no directory
// is taken for a kernel file system.

#include "mounts/platform.h"

namespace mirevo::mounts {

base::Result<std::vector<Mount>> ReadMountTable() {
  return base::Fail("no mount table on this system");
}

bool OnKernelFS(int, std::uint64_t) { return false; }

}  // namespace mirevo::mounts
