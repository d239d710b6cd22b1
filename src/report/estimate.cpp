/*
 * Multiplies the eligible item count by the fixed per-item size to get a cloud footprint, sets it
 * against the local bytes, and prints the result as JSON or text.
 */
#include <fmt/ostream.h>

#include "base/human_bytes.h"
#include "report/print.h"
#include "report/write_json.h"

namespace mirevo::report {

using base::HumanBytes;

Estimate BuildEstimate(std::int64_t eligible, std::int64_t local_bytes) {
  Estimate e;
  e.EligibleItems = eligible;
  e.PerItemBytes = kPerItemBytes;
  e.CloudBytes = eligible * kPerItemBytes;
  e.LocalBytes = local_bytes;
  if (local_bytes > 0) {
    // The cloud size as a share of the local size, so a smaller value means a greater saving: 1000
    // items take 28,672,000 bytes, which against 2,867,200,000 local bytes gives 1.0.
    e.ReductionPercent =
        static_cast<double>(e.CloudBytes) * 100 / static_cast<double>(e.LocalBytes);
  }
  return e;
}

base::Status PrintEstimate(std::ostream& w, const Estimate& e, bool as_json) {
  if (as_json) return WriteJSON(w, ToJSON(e));
  fmt::print(w, "cloud footprint estimate\n");
  fmt::print(w, "  eligible items (image+video): {}\n", e.EligibleItems);
  fmt::print(w, "  per item: {} (thumbnail {} + vector {} + metadata {})\n",
             HumanBytes(kPerItemBytes), HumanBytes(kThumbnailBytes), HumanBytes(kVectorBytes),
             HumanBytes(kMetadataBytes));
  fmt::print(w, "  estimated cloud size: {}\n", HumanBytes(e.CloudBytes));
  fmt::print(w, "  local originals: {}\n", HumanBytes(e.LocalBytes));
  if (e.LocalBytes > 0) {
    // Avoids a division by zero when nothing is eligible; the ratio is then the local byte count
    // itself.
    const double divisor = e.CloudBytes > 0 ? static_cast<double>(e.CloudBytes) : 1.0;
    fmt::print(w, "  reduction: {:.2f}% of local size ({:.0f}x smaller)\n", e.ReductionPercent,
               static_cast<double>(e.LocalBytes) / divisor);
  }
  return {};
}

}  // namespace mirevo::report
