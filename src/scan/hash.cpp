#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <openssl/evp.h>

#include "base/hex.h"
#include "scan/platform.h"
#include "scan/run_internal.h"
#include "scan/scan.h"

namespace mirevo::scan {
namespace {

// Fetched once: an implicit fetch on every digest would take a lock per file.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

struct DigestCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(p); }
};

bool sameAsSeen(const FileInfo& now, const Seen& seen) {
  return now.size == seen.size && now.mtime_ns == seen.mtime_ns;
}

}  // namespace

namespace {

// Feeds the first `size` bytes of `file` to `ctx` by reading them into `buf`.
base::Status digestRead(InputFile& file, std::int64_t size, std::span<std::byte> buf,
                        EVP_MD_CTX* ctx, const std::function<void(std::int64_t)>& after_read) {
  // Never more than was seen: a file growing meanwhile is caught after, not read for ever.
  std::int64_t left = size;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    auto n = file.Read(buf.first(want));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(ErrChanged());  // truncated meanwhile
    if (EVP_DigestUpdate(ctx, buf.data(), *n) != 1) return base::Fail("sha256: digest failed");
    left -= static_cast<std::int64_t>(*n);
    if (after_read) after_read(size - left);
  }
  return {};
}

#ifndef _WIN32
// Resident pages of a mapping are let go after this many bytes.
constexpr std::size_t kMapDropEvery = std::size_t{16} << 20;

// Runs inside MappedFile::VisitBytes: a fault may leave it at any access, so it holds nothing
// that needs cleaning up.
bool digestBytes(void* ctx, const std::byte* bytes, std::size_t n) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), bytes, n) == 1;
}

// Feeds the first `size` bytes of `file` to `ctx` straight from a mapping of the file, in
// pieces of buf.size(): no copy out of the page cache. Empty when the file cannot be mapped
// (the caller reads it instead); ErrChanged when it shrank under the mapping.
std::optional<base::Status> digestMapped(InputFile& file, std::int64_t size, std::size_t piece,
                                         EVP_MD_CTX* ctx,
                                         const std::function<void(std::int64_t)>& after_read) {
  if (size <= 0 || static_cast<std::uint64_t>(size) > SIZE_MAX) return std::nullopt;
  const auto length = static_cast<std::size_t>(size);
  auto map = MappedFile::Map(file, 0, length);
  if (!map) return std::nullopt;
  std::size_t dropped = 0;
  for (std::size_t done = 0; done < length;) {
    const std::size_t n = std::min(piece, length - done);
    switch (map->VisitBytes(done, n, digestBytes, ctx)) {
      case MappedFile::Visit::done:
        break;
      case MappedFile::Visit::failed:
        return base::Fail("sha256: digest failed");
      case MappedFile::Visit::gone:
        return base::Fail(ErrChanged());  // truncated meanwhile
    }
    done += n;
    if (done - dropped >= kMapDropEvery) {
      const std::size_t upto = done - done % kMapDropEvery;
      map->Drop(dropped, upto - dropped);
      dropped = upto;
    }
    if (after_read) after_read(static_cast<std::int64_t>(done));
  }
  return base::Status{};
}
#endif

}  // namespace

base::Result<std::string> hashOpened(InputFile& file, const Seen& seen, std::span<std::byte> buf,
                                     const std::function<void(std::int64_t)>& after_read,
                                     ReadBy by) {
  std::byte fallback[64 * 1024];
  if (buf.empty()) buf = fallback;  // a zero-sized chunk would read nothing at all
  auto before = file.Stat();
  if (!before) return base::Fail(before.error());
  // Whatever stands at the path now is read only if it is the very file that was seen.
  if (!before->regular || before->placeholder || (seen.id && before->id != *seen.id) ||
      !sameAsSeen(*before, seen)) {
    return base::Fail(ErrChanged());
  }
  DigestCtx ctx;
  if (ctx.p == nullptr || EVP_DigestInit_ex(ctx.p, sha256(), nullptr) != 1) {
    return base::Fail("sha256: cannot initialise digest");
  }
  std::optional<base::Status> st;
#ifndef _WIN32
  if (by == ReadBy::map || (by == ReadBy::best && seen.size >= kMapMinSize)) {
    st = digestMapped(file, seen.size, buf.size(), ctx.p, after_read);
  }
#else
  (void)by;
#endif
  if (!st) st = digestRead(file, seen.size, buf, ctx.p, after_read);
  if (!*st) return base::Fail(st->error());
  auto after = file.Stat();
  if (!after) return base::Fail(after.error());
  if (!sameAsSeen(*after, seen)) return base::Fail(ErrChanged());
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.p, sum, &len) != 1) return base::Fail("sha256: digest failed");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

base::Result<std::string> HashFile(const std::string& path, const Seen& seen,
                                   std::span<std::byte> buf) {
  auto file = InputFile::Open(path);
  if (!file) {
    // A link (not followed) or a socket (cannot be opened) stands where a file was seen.
    const int e = file.error().Errno();
    if (e == ELOOP || e == ENXIO) return base::Fail(ErrChanged());
    return base::Fail(file.error());
  }
  return hashOpened(*file, seen, buf, {});
}

}  // namespace mirevo::scan
