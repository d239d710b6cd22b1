#pragma once

#include <cstddef>
#include <cstdint>

namespace mirevo::base::detail {

// A closed range of Unicode code points.
struct CodePointRange {
  std::uint32_t lo;
  std::uint32_t hi;
};

// The printable code points (see printable_ranges.cpp), sorted and non-overlapping.
extern const CodePointRange kPrintableRanges[];
extern const std::size_t kPrintableRangeCount;

}  // namespace mirevo::base::detail
