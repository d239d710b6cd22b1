#pragma once

#include <ostream>

#include "base/clock.h"
#include "base/env.h"

namespace mirevo::cli {

// What a command takes from the process that runs it, built once by Main: where it writes
// (standard output and standard error), the host environment and the clock. Commands take one
// so that tests can run them in-process, with an environment and a clock of their own, and
// read what they wrote.
struct Io {
  std::ostream& out;
  std::ostream& err;
  const base::Env& env;
  const base::Clock& clock;
};

}  // namespace mirevo::cli
