#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/io.h"

namespace mirevo::cli {

// Runs the sub-command named by args[0] (exact, case-sensitive) with the remaining arguments
// and returns its exit code. Without arguments: the tray when `executable` is a desktop launch
// on `os`, else the usage and 2. An unknown word: "unknown command <quoted>", the usage, 2.
int Dispatch(std::span<const std::string> args, std::string_view os, std::string_view executable,
             Io& io);

// The process entry point: Dispatch over argv[1..] for the running system, writing to the
// standard streams, with the process environment and the system's clock (the only ones the
// program makes); the executable is the running one, or argv[0] when that cannot be found.
int Main(int argc, char** argv);

}  // namespace mirevo::cli
