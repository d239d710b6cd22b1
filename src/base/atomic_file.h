#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mirevo::base {

// Replaces `path` with `bytes` so that readers see either the old file or the complete new
// one: writes `path + ".tmp"` (a leftover from a crash is replaced), sets its permission bits
// to exactly `mode`, flushes it to disk, renames it over `path` and flushes the directory.
// On failure the temporary file is removed and `path` is untouched. Errors name the
// operation and file: "open <path>.tmp: Permission denied", "rename <tmp> <path>: ...".
Status WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode);

// As WriteFileAtomic, but the temporary file beside `path` is named `prefix`, six random
// characters and `suffix`, and is created exclusively, so concurrent writers never share one.
Status WriteFileAtomicUnique(const std::string& path, std::string_view bytes, unsigned mode,
                             std::string_view prefix, std::string_view suffix = {});

// Writes `bytes` straight to `path`, truncating it; a new file gets `mode` (less the umask),
// an existing one keeps its permissions. Not atomic: a crash can leave a partial file.
Status WriteFile(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace mirevo::base
