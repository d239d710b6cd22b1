// Compiled by the base_*_nodiscard tests, which expect the compiler to flag the dropped value.
#include "base/error.h"

namespace {

mirevo::base::Status save() { return {}; }
mirevo::base::Result<int> count() { return 1; }

}  // namespace

int main() {
#if defined(PROBE_Status)
  save();
#else
  count();
#endif
}
