#include "blobserve/source.h"

namespace mirevo::blobserve {

base::Result<std::size_t> ReadFull(byteSource& src, std::int64_t offset,
                                   std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = src.ReadAt(offset + static_cast<std::int64_t>(got), buf.subspan(got));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace mirevo::blobserve
