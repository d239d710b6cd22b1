#pragma once

#include <string>

#include "base/error.h"

namespace mirevo::base {

// Creates the directory `path` (UTF-8) and its missing parents, like `mkdir -p`: new
// directories get `mode` less the umask (where the system has permission bits); existing
// ones are left as they are. Fails with "mkdir <path>: <strerror>" when a component is not a
// directory or cannot be created; an empty path fails as mkdir("") does.
Status MkdirAll(const std::string& path, unsigned mode);

}  // namespace mirevo::base
