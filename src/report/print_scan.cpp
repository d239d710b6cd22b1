/*
 * Prints the result of one scan, as JSON or as a text block that ends with the per-kind rows.
 */
#include <fmt/ostream.h>

#include "base/human_bytes.h"
#include "report/kind_lines.h"
#include "report/print.h"
#include "report/write_json.h"

namespace mirevo::report {

using base::HumanBytes;

base::Status PrintScan(std::ostream& w, const ScanResult& r, bool as_json) {
  if (as_json) return WriteJSON(w, ToJSON(r));
  fmt::print(w, "scan {}: {}\n", r.Root, r.Status);
  fmt::print(w, "  files seen: {} ({})\n", r.FilesSeen, HumanBytes(r.BytesSeen));
  fmt::print(w, "  hashed: {}, skipped (unchanged): {}, marked missing: {}\n", r.Hashed, r.Skipped,
             r.MarkedMissing);
  fmt::print(w, "  elapsed: {:.1f}s\n", r.ElapsedSecs);
  // An empty ByKind adds no line here, while the JSON form writes it as null.
  writeKindLines(w, r.ByKind);
  return {};
}

}  // namespace mirevo::report
