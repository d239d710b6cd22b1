#pragma once

#include <ostream>
#include <string_view>

#include "base/error.h"
#include "cli/io.h"

namespace mirevo::cli {

// The program's usage text, every line ending in a line feed.
extern const std::string_view kUsageText;

// Writes the usage text to `err` (standard error).
void usage(std::ostream& err);

// Writes "error: <message>\n" to io.err and returns 1, the exit code of a failed command.
int printError(Io& io, const base::Error& err);

}  // namespace mirevo::cli
