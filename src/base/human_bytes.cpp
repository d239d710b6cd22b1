/*
 * Formats a byte count by scaling it to the largest fitting unit.
 */
#include "base/human_bytes.h"

#include <fmt/format.h>

namespace mirevo::base {

std::string HumanBytes(std::int64_t n) {
  constexpr std::int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  std::int64_t div = kUnit;
  int exp = 0;
  // For 1048576, q starts at 1024, so one pass makes div 1048576: "1.0 MiB".
  for (std::int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

}  // namespace mirevo::base
