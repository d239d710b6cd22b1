// Memory held by finished deadline contexts: creates N contexts with a two-minute timeout under
// one long-lived parent, finishes each (cancel, or drop without cancelling), and reports how
// much the resident set grew while they are all finished but their deadlines still to come.
//
//   context_bench [cancel|drop] [N]      (defaults: cancel 200000)
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace {

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  namespace base = mirevo::base;
  const std::string_view mode = argc > 1 ? argv[1] : "cancel";
  const long n = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 200000;
  if ((mode != "cancel" && mode != "drop") || n <= 0) {
    std::fprintf(stderr, "usage: context_bench [cancel|drop] [N]\n");
    return 2;
  }

  auto [parent, cancel_parent] = base::WithCancel(base::Context::Background());
  // Warm up the timer thread and the allocator so that they do not count as growth.
  const base::RealClock clock;
  {
    auto [c, cancel] = base::WithTimeout(parent, 2min, clock);
    cancel();
  }
  malloc_trim(0);
  const long before = residentKiB();
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    auto [c, cancel] = base::WithTimeout(parent, 2min, clock);
    if (mode == "cancel") cancel();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  malloc_trim(0);
  const long after = residentKiB();
  std::printf("%ld contexts (%.*s): resident growth %ld KiB (%.1f MiB), %.0f ns per context\n", n,
              static_cast<int>(mode.size()), mode.data(), after - before, (after - before) / 1024.0,
              std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(n));
  cancel_parent();
  return 0;
}
