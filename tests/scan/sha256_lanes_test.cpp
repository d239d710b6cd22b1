#include "scan/sha256_lanes.h"

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/hex.h"

namespace mirevo::scan {
namespace {

std::string hexOf(const std::optional<Sha256Lanes::Digest>& d) {
  if (!d) return "failed";
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
}

std::string opensslHex(const std::vector<std::byte>& m) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(m.data()), m.size(), sum);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

std::vector<std::byte> randomBytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

// Both ways of running the lanes: together on the SHA instructions (where the processor has
// them) and apart on OpenSSL.
class Sha256LanesTest : public ::testing::TestWithParam<bool> {};

TEST_P(Sha256LanesTest, KnownDigests) {
  Sha256Lanes lanes(GetParam());
  const std::string abc = "abc";
  lanes.Absorb(1, std::as_bytes(std::span(abc)));
  EXPECT_EQ(hexOf(lanes.Finish(0)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexOf(lanes.Finish(1)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A finished lane starts over.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  lanes.Absorb(1, std::as_bytes(std::span(two_blocks)));
  EXPECT_EQ(hexOf(lanes.Finish(1)),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Messages of every length around the block and padding edges, fed in pieces of random
// sizes through both calls, one lane often much longer than the other: each digest is
// OpenSSL's of the whole message.
TEST_P(Sha256LanesTest, PiecesInAnyOrderGiveTheDigestOfTheWholeMessage) {
  std::mt19937 rng(7);
  const std::size_t lengths[] = {0,   1,   55,  56,   63,   64,     65,
                                 119, 120, 128, 1000, 4096, 70'017, 300'000};
  Sha256Lanes lanes(GetParam());
  for (std::size_t la : lengths) {
    for (std::size_t lb : lengths) {
      const std::vector<std::byte> a = randomBytes(rng, la), b = randomBytes(rng, lb);
      std::size_t pa = 0, pb = 0;
      while (pa < a.size() || pb < b.size()) {
        const auto piece = [&](std::size_t pos, std::size_t size) {
          return std::min<std::size_t>(size - pos, rng() % 3 == 0 ? rng() % 100 : rng() % 20'000);
        };
        const std::span<const std::byte> na(a.data() + pa, piece(pa, a.size()));
        const std::span<const std::byte> nb(b.data() + pb, piece(pb, b.size()));
        if (rng() % 4 == 0) {
          lanes.Absorb(0, na);
          lanes.Absorb(1, nb);
          pa += na.size();
          pb += nb.size();
          continue;
        }
        const auto [ta, tb] = lanes.AbsorbBoth(na, nb);
        ASSERT_LE(ta, na.size());
        ASSERT_LE(tb, nb.size());
        // Never stuck: a side holding a whole block gives at least that.
        if (na.size() >= 64) {
          ASSERT_GE(ta, 1u) << la << " " << lb;
        }
        if (nb.size() >= 64) {
          ASSERT_GE(tb, 1u) << la << " " << lb;
        }
        pa += ta;
        pb += tb;
        // What is left of a piece smaller than a block goes in alone.
        if (ta == 0 && !na.empty() && na.size() < 64) {
          lanes.Absorb(0, na);
          pa += na.size();
        }
        if (tb == 0 && !nb.empty() && nb.size() < 64) {
          lanes.Absorb(1, nb);
          pb += nb.size();
        }
      }
      EXPECT_EQ(hexOf(lanes.Finish(0)), opensslHex(a)) << "lane 0, " << la << " with " << lb;
      EXPECT_EQ(hexOf(lanes.Finish(1)), opensslHex(b)) << "lane 1, " << lb << " with " << la;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Sha256LanesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Together" : "Apart"; });

}  // namespace
}  // namespace mirevo::scan
