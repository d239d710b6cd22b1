/*
 * Prints indented JSON and reports stream failure.
 */
#include "report/write_json.h"

namespace mirevo::report {

base::Status WriteJSON(std::ostream& w, const base::Json& value) {
  w << base::DumpJSON(value, 2) << '\n';
  // Flushing first lets the check catch buffered write errors.
  w.flush();
  if (!w) return base::Fail("writing JSON output: write error");
  return {};
}

}  // namespace mirevo::report
