#include "cli/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace mirevo::cli {

void RaiseOpenFileLimit() {
  // Capped so that children, which inherit it, never see a table of a million entries.
  constexpr rlim_t kWanted = 65536;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // RLIM_INFINITY is the largest value: an unlimited hard limit gives kWanted. Some systems
  // refuse more than a limit of their own below the hard one: smaller values are tried then.
  for (rlim_t want = std::min(lim.rlim_max, kWanted); want > lim.rlim_cur; want /= 2) {
    rlimit raised = lim;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
}

}  // namespace mirevo::cli
