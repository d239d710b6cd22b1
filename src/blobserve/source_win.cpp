/*
 * Reads a file handle at a given offset with ReadFile, in pieces of at most 1 GiB.
 */
#include "blobserve/source.h"

#include <windows.h>

#include <algorithm>

#include "base/win_util_win.h"

namespace mirevo::blobserve {

base::Result<std::size_t> fdSource::ReadAt(std::int64_t offset, std::span<std::uint8_t> buf) {
  // A positioned read: the offset travels in the OVERLAPPED of a synchronous handle.
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  // ReadFile takes a 32-bit count, so a larger size would be truncated; ReadFull asks for the
  // rest.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(fd_.Get(), buf.data(), want, &got, &ov)) {
    DWORD err = ::GetLastError();
    // A read starting past the end fails with this code; callers expect 0.
    if (err == ERROR_HANDLE_EOF) return std::size_t{0};
    return base::Fail(base::WinError("read", err));
  }
  return static_cast<std::size_t>(got);
}

}  // namespace mirevo::blobserve
