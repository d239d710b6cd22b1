/*
 * Turns 16 bytes from OpenSSL's random generator into lower-case hex identifiers, either as a
 * plain run of digits or as a dashed UUID. A failed draw is returned as an error before any text
 * is built.
 */
#include "config/random_id.h"

#include <array>
#include <cstdint>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace mirevo::config {
namespace {

base::Status randomBytes(std::array<unsigned char, 16>& out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Fail(base::Errorf("secure random source failed (openssl error {})", ERR_get_error()));
  }
  return {};
}

void appendHex(std::string& out, unsigned char b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[b >> 4];
  out += kDigits[b & 0x0f];
}

}  // namespace

base::Result<std::string> NewDeviceID() {
  std::array<unsigned char, 16> b;
  if (auto st = randomBytes(b); !st) return base::Fail(st.error());
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) appendHex(out, c);
  return out;
}

base::Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b;
  if (auto st = randomBytes(b); !st) return base::Fail(st.error());
  // Only the top bits are forced, the rest stay random: 0xe7 in byte 6 becomes 0x47, and 0xff in
  // byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes group the digits 8-4-4-4-12, so 32 digits and 4 dashes fill the 36
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    appendHex(out, b[i]);
  }
  return out;
}

}  // namespace mirevo::config
