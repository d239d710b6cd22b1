#include <cerrno>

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

base::Status checkBeforeHashing(const InputFile& file, const Seen& seen) {
  auto now = file.Stat();
  if (!now) return base::Fail(now.error());
  // Whatever stands at the path now is read only if it is the very file that was seen.
  if (!now->regular || now->placeholder || (seen.id && now->id != *seen.id) ||
      !sameAsSeen(*now, seen)) {
    return base::Fail(ErrChanged());
  }
  return {};
}

base::Status checkAfterHashing(const InputFile& file, const Seen& seen) {
  auto now = file.Stat();
  if (!now) return base::Fail(now.error());
  if (!sameAsSeen(*now, seen)) return base::Fail(ErrChanged());
  return {};
}

base::Result<std::string> hashOpened(const base::Context& ctx, InputFile& file, const Seen& seen,
                                     std::span<std::byte> buf,
                                     const std::function<void(std::int64_t)>& after_read) {
  std::byte fallback[64 * 1024];
  if (buf.empty()) buf = fallback;  // a zero-sized chunk would read nothing at all
  if (auto st = checkBeforeHashing(file, seen); !st) return base::Fail(st.error());
  DigestCtx digest;
  if (digest.p == nullptr || EVP_DigestInit_ex(digest.p, sha256(), nullptr) != 1) {
    return base::Fail("sha256: cannot initialise digest");
  }
  // Never more than was seen: a file growing meanwhile is caught below, not read for ever.
  std::int64_t left = seen.size;
  while (left > 0) {
    // A file of many gigabytes must not hold up an interrupted scan until its last byte.
    if (auto st = ctx.Check(); !st) return base::Fail(st.error());
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    auto n = file.Read(buf.first(want));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(ErrChanged());  // truncated meanwhile
    if (EVP_DigestUpdate(digest.p, buf.data(), *n) != 1) return base::Fail("sha256: digest failed");
    left -= static_cast<std::int64_t>(*n);
    if (after_read) after_read(seen.size - left);
  }
  if (auto st = checkAfterHashing(file, seen); !st) return base::Fail(st.error());
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(digest.p, sum, &len) != 1) return base::Fail("sha256: digest failed");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

base::Result<std::string> HashFile(const std::string& path, const Seen& seen,
                                   std::span<std::byte> buf) {
  return HashFile(base::Context::Background(), path, seen, buf);
}

base::Result<std::string> HashFile(const base::Context& ctx, const std::string& path,
                                   const Seen& seen, std::span<std::byte> buf) {
  auto file = InputFile::Open(path);
  if (!file) {
    // A link (not followed) or a socket (cannot be opened) stands where a file was seen.
    const int e = file.error().Errno();
    if (e == ELOOP || e == ENXIO) return base::Fail(ErrChanged());
    return base::Fail(file.error());
  }
  return hashOpened(ctx, *file, seen, buf, {});
}

}  // namespace mirevo::scan
