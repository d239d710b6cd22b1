#include <fmt/format.h>

#include "scan/platform.h"
#include "scan/run_internal.h"
#include "scan/scan.h"

namespace mirevo::scan {

base::Status CheckRoot(const std::string& path) {
  auto is_dir = isDirectory(path);
  if (!is_dir) return base::Fail(is_dir.error());
  if (!*is_dir) return base::Fail("not a directory");
  auto dir = Dir::OpenRoot(path);
  if (!dir) return base::Fail(dir.error());
  if (auto st = (*dir)->ProbeList(); !st) return st;
  // Listing alone is not enough: with read but no search permission every entry fails, and a
  // walk that met none of them would take them all for deleted.
  if (auto st = (*dir)->ProbeEnter(); !st) return st;
  if (const std::string_view fs = (*dir)->kernelFS(); !fs.empty()) {
    return base::Fail(fmt::format("kernel file system ({})", fs));
  }
  return {};
}

int DefaultWorkers() {
  static const int n = defaultWorkersFor(logicalCPUs());
  return n;
}

int defaultWorkersFor(int cpus) { return cpus / 2 > 1 ? cpus / 2 : 1; }

}  // namespace mirevo::scan
