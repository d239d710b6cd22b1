#pragma once

#include <ostream>

#include "base/error.h"
#include "base/json.h"

namespace mirevo::report {

// Writes `value` to `w` indented by two spaces per level, members in insertion order, strings
// escaped HTML-safely, followed by a line feed. Fails when the stream reports an error.
base::Status WriteJSON(std::ostream& w, const base::Json& value);

}  // namespace mirevo::report
