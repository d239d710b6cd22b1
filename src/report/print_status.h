#pragma once

// The text layout of the status report with a replaceable time notation, so that tests do
// not depend on the machine's time zone.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "report/records.h"

namespace mirevo::report {

// How a Unix time (seconds) is shown.
using TimeText = std::function<std::string(std::int64_t unix_seconds)>;

// The status layout with times shown by `at`.
void printStatusText(std::ostream& w, const Status& s, const TimeText& at);

}  // namespace mirevo::report
