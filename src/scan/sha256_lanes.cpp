/*
 * Computes SHA-256 for several messages side by side, each in a lane with its own state. Where the
 * processor has SHA instructions and the caller asks for it, whole blocks of the lanes go through
 * one interleaved compression; otherwise a lane wraps an OpenSSL digest and the lanes run one
 * after another. Data enters through AbsorbTogether, which may leave bytes untaken, or Absorb,
 * which consumes its whole span. Finish pads, returns the digest and resets the lane for its next
 * message. The mode is fixed at construction, and a lane's fields are used according to it.
 */
#include "scan/sha256_lanes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define MIREVO_SHA_NI 1
#endif

namespace mirevo::scan {
namespace {

constexpr std::size_t kBlock = 64;

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#ifdef MIREVO_SHA_NI

// Aligned because compress reads four constants at a time with _mm_load_si128, which faults on an
// address that is not a multiple of 16.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Lets these functions use the instructions while the rest of the file keeps the build's baseline.
// Calling one on a processor without them is an illegal instruction, hence the check in
// Together().
#define MIREVO_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The SHA instructions work on the state as the pairs ABEF and CDGH.
struct NiState {
  __m128i abef, cdgh;
};

// Register names list words from the highest element down, so loading h[0..3] gives dcba. The
// shuffles and the blend regroup the eight words into the two pairs; storeState is the exact
// inverse.
MIREVO_SHA_TARGET NiState loadState(const std::uint32_t h[8]) {
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

MIREVO_SHA_TARGET void storeState(const NiState& s, std::uint32_t h[8]) {
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Compresses `blocks` blocks of each of the `N` messages into its state, the messages' rounds
// interleaved so that each waits on its own results while the others' run.
template <int N>
MIREVO_SHA_TARGET void compress(std::uint32_t* const (&h)[N], const std::byte* const (&data)[N],
                                std::size_t blocks) {
  // Reverses the bytes within each 32-bit word, since SHA-256 reads its words big-endian and the
  // load is little-endian.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  NiState s[N];
  for (int l = 0; l < N; ++l) s[l] = loadState(h[l]);
  for (std::size_t off = 0; off < blocks * kBlock; off += kBlock) {
    NiState saved[N];
    // The message schedule, four words per vector: w[l][g] holds words 4g to 4g+3.
    __m128i w[N][16];
    for (int l = 0; l < N; ++l) saved[l] = s[l];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g));
      __m128i m[N];
      for (int l = 0; l < N; ++l) {
        if (g < 4) {
          w[l][g] = _mm_shuffle_epi8(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[l] + off + 16 * g)), swap);
        } else {
          __m128i t = _mm_sha256msg1_epu32(w[l][g - 4], w[l][g - 3]);
          // Adds the words seven places back, which straddle two vectors: for g = 4, computing
          // words 16 to 19, the shift by 4 bytes picks words 9 to 12 out of w[2] and w[3].
          t = _mm_add_epi32(t, _mm_alignr_epi8(w[l][g - 1], w[l][g - 2], 4));
          w[l][g] = _mm_sha256msg2_epu32(t, w[l][g - 1]);
        }
        m[l] = _mm_add_epi32(w[l][g], k);
      }
      // One instruction does two rounds and yields the new ABEF; the old ABEF then serves as CDGH.
      // The two variables therefore swap roles here, and the second call, fed the upper two words
      // of m, swaps them back, so the names hold again after four rounds.
      for (int l = 0; l < N; ++l) s[l].cdgh = _mm_sha256rnds2_epu32(s[l].cdgh, s[l].abef, m[l]);
      for (int l = 0; l < N; ++l) {
        s[l].abef = _mm_sha256rnds2_epu32(s[l].abef, s[l].cdgh, _mm_shuffle_epi32(m[l], 0x0E));
      }
    }
    for (int l = 0; l < N; ++l) {
      s[l].abef = _mm_add_epi32(s[l].abef, saved[l].abef);
      s[l].cdgh = _mm_add_epi32(s[l].cdgh, saved[l].cdgh);
    }
  }
  for (int l = 0; l < N; ++l) storeState(s[l], h[l]);
}

bool cpuHasShaNi() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

#endif  // MIREVO_SHA_NI

// Compresses `blocks` blocks from each of the `n` messages of a group together. Only ever
// reached where the lanes run together.
void compressGroup(int n, std::uint32_t* const* h, const std::byte* const* data,
                   std::size_t blocks) {
#ifdef MIREVO_SHA_NI
  // `n` must be 1 to 4: the default case reads four entries of both arrays.
  switch (n) {
    case 1:
      compress<1>({h[0]}, {data[0]}, blocks);
      return;
    case 2:
      compress<2>({h[0], h[1]}, {data[0], data[1]}, blocks);
      return;
    case 3:
      compress<3>({h[0], h[1], h[2]}, {data[0], data[1], data[2]}, blocks);
      return;
    default:
      compress<4>({h[0], h[1], h[2], h[3]}, {data[0], data[1], data[2], data[3]}, blocks);
      return;
  }
#else
  (void)n, (void)h, (void)data, (void)blocks;
#endif
}

// `blocks` blocks of one message into its state.
void compressOne(std::uint32_t* h, const std::byte* data, std::size_t blocks) {
  compressGroup(1, &h, &data, blocks);
}

// Fetched once and kept for the life of the process, so that resetting a lane does not repeat the
// provider lookup. EVP_sha256() stands in when the fetch fails.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

// A message in progress: the compression state with a partial block, or an OpenSSL digest.
struct Sha256Lanes::Lane {
  std::uint32_t h[8];
  std::byte partial[kBlock];
  // Bytes waiting in `partial`; below kBlock between calls, because a full block is compressed at
  // once.
  std::size_t buffered = 0;
  std::uint64_t total = 0;
  EVP_MD_CTX* evp = nullptr;  // set when the lanes run apart
  bool failed = false;        // an OpenSSL step failed for the current message

  ~Lane() { EVP_MD_CTX_free(evp); }

  // Completes a partial block from the front of `data`; returns the bytes taken.
  std::size_t topUp(std::span<const std::byte> data) {
    // With nothing buffered it takes nothing, so whole blocks are compressed straight from the
    // caller's memory without a copy. With 40 bytes buffered, a span of 100 gives 24 and completes
    // the block; a span of 10 gives all 10 and leaves 50 buffered.
    if (buffered == 0 || data.empty()) return 0;
    const std::size_t n = std::min(kBlock - buffered, data.size());
    std::memcpy(partial + buffered, data.data(), n);
    buffered += n;
    total += n;
    if (buffered == kBlock) {
      compressOne(h, partial, 1);
      buffered = 0;
    }
    return n;
  }
  // Needs an empty buffer and a tail shorter than a block, as it writes from the start of
  // `partial`.
  void keepTail(std::span<const std::byte> tail) {
    if (!tail.empty()) std::memcpy(partial, tail.data(), tail.size());
    buffered = tail.size();
    total += tail.size();
  }
};

bool Sha256Lanes::Together() {
#ifdef MIREVO_SHA_NI
  static const bool has = cpuHasShaNi();
  return has;
#else
  return false;
#endif
}

// `together` is a request: it can turn the joint mode off but cannot force it on a processor
// lacking the instructions.
Sha256Lanes::Sha256Lanes(bool together) : together_(together && Together()) {
  for (int l = 0; l < kLanes; ++l) {
    lanes_[l] = std::make_unique<Lane>();
    if (!together_) {
      lanes_[l]->evp = EVP_MD_CTX_new();
      lanes_[l]->failed = lanes_[l]->evp == nullptr;
    }
    Reset(l);
  }
}

Sha256Lanes::~Sha256Lanes() = default;

// Drops whatever the lane had absorbed. A lane whose OpenSSL context could not be allocated stays
// failed.
void Sha256Lanes::Reset(int lane) {
  Lane& s = *lanes_[lane];
  if (!together_) {
    s.failed = s.evp == nullptr || EVP_DigestInit_ex(s.evp, sha256(), nullptr) != 1;
    return;
  }
  std::memcpy(s.h, kInitial, sizeof s.h);
  s.buffered = 0;
  s.total = 0;
}

// Returns the bytes taken per lane; when running together the caller must offer the rest again or
// give it to Absorb. With nothing buffered, spans of 200, 1000 and 30 bytes share min(3, 15) = 3
// blocks, so 192, 192 and 0 are taken. All counts can be 0 when no lane has a whole block.
Sha256Lanes::Taken Sha256Lanes::AbsorbTogether(const Spans& data) {
  Taken taken{};
  if (!together_) {
    for (int l = 0; l < kLanes; ++l) {
      Absorb(l, data[l]);
      taken[l] = data[l].size();
    }
    return taken;
  }
  // The lanes that can give a whole block now, and the blocks they all have.
  std::uint32_t* states[kLanes];
  const std::byte* from[kLanes];
  int group = 0;
  std::size_t blocks = SIZE_MAX;
  for (int l = 0; l < kLanes; ++l) {
    Lane& s = *lanes_[l];
    taken[l] = s.topUp(data[l]);
    const auto rest = data[l].subspan(taken[l]);
    // A partial block still open means the span ran out before it was full.
    if (s.buffered != 0 || rest.size() < kBlock) continue;
    states[group] = s.h;
    from[group] = rest.data();
    ++group;
    blocks = std::min(blocks, rest.size() / kBlock);
  }
  if (group == 0) return taken;
  compressGroup(group, states, from, blocks);
  // The group was filled in lane order, so one pass comparing state pointers finds its members
  // again. Bytes from topUp are already in `total`; just the shared blocks are added.
  for (int l = 0, g = 0; l < kLanes && g < group; ++l) {
    if (lanes_[l]->h != states[g]) continue;
    lanes_[l]->total += blocks * kBlock;
    taken[l] += blocks * kBlock;
    ++g;
  }
  return taken;
}

void Sha256Lanes::Absorb(int lane, std::span<const std::byte> data) {
  Lane& s = *lanes_[lane];
  if (!together_) {
    // A failure sticks, and later data is ignored, until Finish reports it or Reset starts over.
    if (!s.failed) s.failed = EVP_DigestUpdate(s.evp, data.data(), data.size()) != 1;
    return;
  }
  data = data.subspan(s.topUp(data));
  // Still open after topping up means the span is used up; going on would let keepTail overwrite
  // the buffered bytes.
  if (s.buffered != 0) return;
  const std::size_t blocks = data.size() / kBlock;
  if (blocks > 0) compressOne(s.h, data.data(), blocks);
  s.total += blocks * kBlock;
  s.keepTail(data.subspan(blocks * kBlock));
}

std::optional<Sha256Lanes::Digest> Sha256Lanes::Finish(int lane) {
  Lane& s = *lanes_[lane];
  Digest out{};
  if (!together_) {
    unsigned int len = 0;
    const bool ok =
        !s.failed && EVP_DigestFinal_ex(s.evp, out.data(), &len) == 1 && len == out.size();
    Reset(lane);
    if (!ok) return std::nullopt;
    return out;
  }
  const std::uint64_t bits = s.total * 8;
  std::byte pad[2 * kBlock] = {};
  std::memcpy(pad, s.partial, s.buffered);
  pad[s.buffered] = std::byte{0x80};
  // The 0x80 marker and the 8-byte length need 9 bytes: 55 buffered bytes still fit one block, 56
  // need a second.
  const std::size_t len = s.buffered + 9 <= kBlock ? kBlock : 2 * kBlock;
  // The message length in bits, big-endian, fills the last 8 bytes of the padding.
  for (int i = 0; i < 8; ++i) pad[len - 1 - i] = static_cast<std::byte>(bits >> (8 * i));
  compressOne(s.h, pad, len / kBlock);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(s.h[i] >> (24 - 8 * j));
  }
  Reset(lane);
  return out;
}

}  // namespace mirevo::scan
