/*
 * Checks the text for byte counts, from negative values up to the 64-bit maximum.
 */
#include "base/human_bytes.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

TEST(HumanBytes, Examples) {
  // 1048575 / 1024 is 1023 in integers, so the unit stays KiB, although 1023.999 then prints as
  // 1024.0. The maximum is one byte short of 8 EiB and rounds up likewise.
  const struct {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {25600, "25.0 KiB"},
      {28672, "28.0 KiB"},
      {1048575, "1024.0 KiB"},  // unit chosen on the integer quotient, then rounded
      {1048576, "1.0 MiB"},
      {10485760, "10.0 MiB"},
      {std::int64_t{1} << 30, "1.0 GiB"},
      {std::int64_t{3} << 40, "3.0 TiB"},
      {std::int64_t{1} << 50, "1.0 PiB"},
      {std::numeric_limits<std::int64_t>::max(), "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace mirevo::base
