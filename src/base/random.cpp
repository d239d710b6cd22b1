#include "base/random.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/hex.h"

namespace mirevo::base {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length.
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      return Fail(Errorf("reading random bytes: {}", reason));
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

namespace {

// Bytes of the generator drawn ahead, per thread, for UUIDs: each draw from OpenSSL costs a
// system call (its fork check), and the realtime client makes a UUID for every call.
// A process forked without exec would share what its parent had drawn: the child handler
// makes every pool start afresh there.
std::atomic<unsigned> fork_generation{0};

void watchForks() {
#ifndef _WIN32
  static const int hooked = pthread_atfork(
      nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  (void)hooked;
#endif
}

class UUIDPool {
 public:
  Result<std::string> Take16() {
    watchForks();
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_) {
      generation_ = generation;
      used_ = buf_.size();
    }
    if (used_ == buf_.size()) {
      auto fresh = RandomBytes(buf_.size());
      if (!fresh) return Fail(fresh.error());
      std::memcpy(buf_.data(), fresh->data(), buf_.size());
      used_ = 0;
    }
    std::string out(buf_.data() + used_, 16);
    // Bytes handed out are not kept around.
    std::memset(buf_.data() + used_, 0, 16);
    used_ += 16;
    return out;
  }

 private:
  std::array<char, 16 * 32> buf_{};
  std::size_t used_ = buf_.size();
  unsigned generation_ = 0;
};

}  // namespace

Result<std::string> NewUUIDv4() {
  thread_local UUIDPool pool;
  Result<std::string> bytes = pool.Take16();
  if (!bytes) return Fail(bytes.error());
  std::string& b = *bytes;
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = HexEncode(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

}  // namespace mirevo::base
