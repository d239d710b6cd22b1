#pragma once

#include <cstdint>
#include <ostream>

#include "base/error.h"
#include "report/records.h"

namespace mirevo::report {

// Footprint of one eligible item in the cloud: thumbnail, vector and metadata.
inline constexpr std::int64_t kThumbnailBytes = 25600;
inline constexpr std::int64_t kVectorBytes = 1536;
inline constexpr std::int64_t kMetadataBytes = 1536;
inline constexpr std::int64_t kPerItemBytes = kThumbnailBytes + kVectorBytes + kMetadataBytes;

// The kinds that count for the cloud footprint.
inline constexpr std::string_view kEligibleKinds[] = {"image", "video"};

// The estimate for `eligible` image and video items and `local_bytes` of live files.
Estimate BuildEstimate(std::int64_t eligible, std::int64_t local_bytes);

// Each Print writes its record to `w`: as JSON with WriteJSON (returning its error) when
// `as_json`, otherwise as the text layout (whose write errors are not reported).
base::Status PrintScan(std::ostream& w, const ScanResult& r, bool as_json);
base::Status PrintStatus(std::ostream& w, const Status& s, bool as_json);
base::Status PrintEstimate(std::ostream& w, const Estimate& e, bool as_json);

}  // namespace mirevo::report
