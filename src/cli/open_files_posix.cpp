#include "cli/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace mirevo::cli {

void RaiseOpenFileLimit() {
  // Capped so that children, which inherit it, never see a table of a million entries.
  constexpr rlim_t kWanted = 65536;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // RLIM_INFINITY is the largest value: an unlimited hard limit gives kWanted.
  const rlim_t want = std::min(lim.rlim_max, kWanted);
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace mirevo::cli
