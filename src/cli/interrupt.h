#pragma once

#include <utility>

#include "base/context.h"

namespace mirevo::cli {

// While alive, an interrupt (Ctrl+C) or a termination request cancels ctx() instead of ending
// the process, so a one-shot cloud command can stop cleanly and say what was left undone. The
// previous handling is restored on destruction. One scope at a time per process; made and
// destroyed by the command's own thread.
class InterruptScope {
 public:
  explicit InterruptScope(const base::Context& parent);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Cancelled at the first signal, or with the parent.
  const base::Context& ctx() const { return scope_.first; }

 private:
  struct Impl;
  std::pair<base::Context, base::CancelFunc> scope_;
  Impl* impl_ = nullptr;
};

}  // namespace mirevo::cli
