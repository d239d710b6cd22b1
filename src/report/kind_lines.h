#pragma once

#include <ostream>
#include <vector>

#include "index/db.h"

namespace mirevo::report {

// One line per kind: kind left-aligned in 8 columns, file count right-aligned in 6, human
// byte size right-aligned in 10.
void writeKindLines(std::ostream& w, const std::vector<index::KindStat>& kinds);

}  // namespace mirevo::report
