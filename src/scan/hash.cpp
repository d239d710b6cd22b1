#include <openssl/evp.h>

#include "base/hex.h"
#include "scan/platform.h"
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

}  // namespace

base::Result<std::string> HashFile(const std::string& path, std::span<std::byte> buf) {
  std::byte fallback[64 * 1024];
  if (buf.empty()) buf = fallback;  // a zero-sized chunk would read nothing at all
  auto file = InputFile::Open(path);
  if (!file) return base::Fail(file.error());
  DigestCtx ctx;
  if (ctx.p == nullptr || EVP_DigestInit_ex(ctx.p, sha256(), nullptr) != 1) {
    return base::Fail("sha256: cannot initialise digest");
  }
  for (;;) {
    auto n = file->Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    if (EVP_DigestUpdate(ctx.p, buf.data(), *n) != 1) return base::Fail("sha256: digest failed");
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.p, sum, &len) != 1) return base::Fail("sha256: digest failed");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

}  // namespace mirevo::scan
