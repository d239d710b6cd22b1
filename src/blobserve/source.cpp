/*
 * Copies ranges out of a string in memory, and turns the short reads of a byte source into full
 * ones by asking again.
 */
#include "blobserve/source.h"

#include <algorithm>
#include <cstring>

namespace mirevo::blobserve {

base::Result<std::size_t> stringSource::ReadAt(std::int64_t offset, std::span<std::uint8_t> buf) {
  if (offset < 0) return base::Fail("read: negative offset");
  if (static_cast<std::uint64_t>(offset) >= bytes_.size()) return std::size_t{0};
  // Ten bytes held, offset 8, room for 4: n is 2.
  const std::size_t n = std::min(buf.size(), bytes_.size() - static_cast<std::size_t>(offset));
  std::memcpy(buf.data(), bytes_.data() + offset, n);
  return n;
}

base::Result<std::size_t> ReadFull(byteSource& src, std::int64_t offset,
                                   std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = src.ReadAt(offset + static_cast<std::int64_t>(got), buf.subspan(got));
    if (!n) return base::Fail(n.error());
    // Zero means the end of data; without this the loop would never finish.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace mirevo::blobserve
