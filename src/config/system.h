#pragma once

#include <string>

#include "base/error.h"

namespace mirevo::config {

// The machine's host name; fails when the system cannot tell or reports an empty one.
base::Result<std::string> HostName();

// The absolute path of the running executable; fails when the system cannot tell.
base::Result<std::string> ExecutablePath();

}  // namespace mirevo::config
