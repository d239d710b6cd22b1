#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "lock/platform.h"

namespace mirevo::lock {

std::optional<std::chrono::system_clock::time_point> processStartTime(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold spaces and parentheses itself;
  // the fields after its last ")" start with field 3, so the start time (field 22) is the 20th.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long ticks = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (ec != std::errc() || end != field.data() + field.size() || hz <= 0) return std::nullopt;

  // The start time counts clock ticks since boot, suspended time included: the boot moment by
  // the wall clock is now on the wall clock less now since boot.
  timespec real{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return std::nullopt;
  }
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto since_boot = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
  const auto wall = seconds(real.tv_sec) + nanoseconds(real.tv_nsec);
  const auto started = nanoseconds(static_cast<std::int64_t>(ticks) * 1'000'000'000 / hz);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(wall - since_boot + started));
}

}  // namespace mirevo::lock
