/*
 * Reads a descriptor with pread, which leaves its file position alone.
 */
#include "blobserve/source.h"

#include <unistd.h>

#include <cerrno>

namespace mirevo::blobserve {

base::Result<std::size_t> fdSource::ReadAt(std::int64_t offset, std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::pread(fd_.Get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal can interrupt the read before it transfers anything; repeat it.
    if (errno != EINTR) return base::Fail(base::Error::Os("read", errno));
  }
}

}  // namespace mirevo::blobserve
