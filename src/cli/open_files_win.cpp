#include "cli/open_files.h"

namespace mirevo::cli {

// Handles from CreateFileW have no per-process limit of this kind; the C runtime's own limit
// applies only to its descriptors, which the scanner does not use.
void RaiseOpenFileLimit() {}

}  // namespace mirevo::cli
