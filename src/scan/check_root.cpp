#include "scan/platform.h"
#include "scan/run_internal.h"
#include "scan/scan.h"

namespace mirevo::scan {

base::Status CheckRoot(const std::string& path) {
  auto dir = isDirectory(path);
  if (!dir) return base::Fail(dir.error());
  if (!*dir) return base::Fail("not a directory");
  return probeDir(path);
}

int DefaultWorkers() {
  static const int n = defaultWorkersFor(logicalCPUs());
  return n;
}

int defaultWorkersFor(int cpus) { return cpus / 2 > 1 ? cpus / 2 : 1; }

}  // namespace mirevo::scan
