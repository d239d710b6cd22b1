/*
 * Prints the per-kind rows shared by the scan and status reports, so that both keep the same
 * columns.
 */
#include "report/kind_lines.h"

#include <fmt/ostream.h>

#include "base/human_bytes.h"

namespace mirevo::report {

using base::HumanBytes;

void writeKindLines(std::ostream& w, const std::vector<index::KindStat>& kinds) {
  for (const auto& k : kinds) {
    fmt::print(w, "  {:<8} {:>6} files  {:>10}\n", k.Kind, k.Files, HumanBytes(k.Bytes));
  }
}

}  // namespace mirevo::report
