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

// Both ways of running the lanes: together on the SHA instructions (skipped where the
// processor has none) and apart on OpenSSL.
class Sha256LanesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !Sha256Lanes::Together()) {
      GTEST_SKIP() << "this processor has no SHA instructions";
    }
  }
};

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

// Messages of lengths around the block and padding edges, one lane often much longer than the
// others, fed in pieces of random sizes through both calls: each digest is OpenSSL's of the
// whole message.
TEST_P(Sha256LanesTest, PiecesInAnyOrderGiveTheDigestOfTheWholeMessage) {
  constexpr int kLanes = Sha256Lanes::kLanes;
  std::mt19937 rng(7);
  const std::size_t lengths[] = {0,   1,   55,  56,   63,   64,     65,
                                 119, 120, 128, 1000, 4096, 70'017, 300'000};
  Sha256Lanes lanes(GetParam());
  for (int round = 0; round < 400; ++round) {
    std::vector<std::byte> msg[kLanes];
    std::size_t pos[kLanes] = {};
    for (auto& m : msg) m = randomBytes(rng, lengths[rng() % std::size(lengths)]);
    const auto left = [&] {
      for (int l = 0; l < kLanes; ++l) {
        if (pos[l] < msg[l].size()) return true;
      }
      return false;
    };
    while (left()) {
      Sha256Lanes::Spans pieces;
      for (int l = 0; l < kLanes; ++l) {
        const std::size_t rest = msg[l].size() - pos[l];
        const std::size_t want = rng() % 3 == 0 ? rng() % 100 : rng() % 20'000;
        pieces[l] = std::span<const std::byte>(msg[l].data() + pos[l], std::min(rest, want));
      }
      if (rng() % 4 == 0) {
        for (int l = 0; l < kLanes; ++l) {
          lanes.Absorb(l, pieces[l]);
          pos[l] += pieces[l].size();
        }
        continue;
      }
      const Sha256Lanes::Taken taken = lanes.AbsorbTogether(pieces);
      for (int l = 0; l < kLanes; ++l) {
        ASSERT_LE(taken[l], pieces[l].size());
        // Never stuck: a lane holding a whole block gives at least that.
        if (pieces[l].size() >= 64) {
          ASSERT_GE(taken[l], 1u) << "round " << round << " lane " << l;
        }
        pos[l] += taken[l];
        // What is left of a piece smaller than a block goes in alone.
        if (taken[l] == 0 && pieces[l].size() < 64) {
          lanes.Absorb(l, pieces[l]);
          pos[l] += pieces[l].size();
        }
      }
    }
    for (int l = 0; l < kLanes; ++l) {
      EXPECT_EQ(hexOf(lanes.Finish(l)), opensslHex(msg[l]))
          << "round " << round << " lane " << l << " of " << msg[l].size() << " bytes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Sha256LanesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Together" : "Apart"; });

}  // namespace
}  // namespace mirevo::scan
