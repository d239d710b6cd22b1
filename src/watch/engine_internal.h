#pragma once

// Pieces of the engine that its own files and its tests share; not for other areas.

#include <string_view>

#include "base/error.h"

namespace mirevo::watch {

// "root is empty but the index has live files for it (unmounted volume?)"
const base::Error& errRootEmpty();
// "root is no longer the same directory (unmounted or replaced)"
const base::Error& errRootReplaced();

// True when a "/"-separated relative path is never indexed: one of its elements is a skipped
// directory name, or its last element a skipped file name.
bool skipRel(std::string_view rel);

}  // namespace mirevo::watch
