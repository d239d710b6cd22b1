// Runs every registered case in registration order and exits with 1 when any check failed.

#include <cstdio>
#include <vector>

#include "check.h"

namespace mirevo::wintest {
namespace {

struct Case {
  const char* name;
  CaseFn fn;
};

// Function-local so registration from other translation units never sees it unconstructed.
std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

int failures_in_case = 0;

}  // namespace

int Register(const char* name, CaseFn fn) {
  cases().push_back({name, fn});
  return 0;
}

void Fail(const char* file, int line, std::string_view what) {
  ++failures_in_case;
  std::printf("%s:%d: %.*s\n", file, line, static_cast<int>(what.size()), what.data());
  std::fflush(stdout);
}

}  // namespace mirevo::wintest

int main() {
  using namespace mirevo::wintest;
  int failed = 0;
  for (const Case& c : cases()) {
    failures_in_case = 0;
    std::printf("[ RUN  ] %s\n", c.name);
    std::fflush(stdout);
    try {
      c.fn();
    } catch (const CaseAborted&) {
      // Already reported by REQUIRE.
    } catch (const std::exception& e) {
      Fail(__FILE__, __LINE__, fmt::format("uncaught exception: {}", e.what()));
    }
    std::printf("[ %s ] %s\n", failures_in_case == 0 ? " OK " : "FAIL", c.name);
    if (failures_in_case != 0) ++failed;
  }
  // Worded unlike a test runner's closing line on purpose: ctest's summary stays the run's summary.
  std::printf("wintest: %zu cases, %d failing\n", cases().size(), failed);
  return failed == 0 && !cases().empty() ? 0 : 1;
}
