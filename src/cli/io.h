#pragma once

#include <ostream>

namespace mirevo::cli {

// Where a command writes: its standard output and standard error. Commands take one so that
// tests can run them in-process and read what they wrote.
struct Io {
  std::ostream& out;
  std::ostream& err;
};

}  // namespace mirevo::cli
