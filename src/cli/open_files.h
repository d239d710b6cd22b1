#pragma once

namespace mirevo::cli {

// Lifts this process's limit on open files to what the system allows it (at most 65536). A
// scan of many folders holds one descriptor per folder whose files are still being hashed, and
// the usual default of 1024 is soon reached. Best effort: the limit stays as it was on failure.
void RaiseOpenFileLimit();

}  // namespace mirevo::cli
