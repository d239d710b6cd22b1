#include "base/random.h"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

TEST(Random, BytesHaveTheLengthAskedAndDiffer) {
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
  Result<std::string> a = RandomBytes(16);
  Result<std::string> b = RandomBytes(16);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);  // equal only with probability 2^-128
  EXPECT_EQ(RandomBytes(100000)->size(), 100000u);
}

TEST(Random, UUIDv4IsCanonicalAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> id = NewUUIDv4();
    ASSERT_TRUE(id.has_value());
    EXPECT_THAT(*id, ::testing::MatchesRegex(
                         "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace mirevo::base
