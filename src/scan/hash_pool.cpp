/*
 * Runs one shared callable on several tasks, each with its own uninitialised read buffer.
 */
#include <memory>
#include <utility>

#include "scan/scan.h"

namespace mirevo::scan {

base::Status HashPool::Start(int workers, Work work) {
  work_ = std::move(work);
  if (workers < 1) workers = DefaultWorkers();
  for (int started = 0; started < workers; ++started) {
    auto st = tasks_.Go([this] {
      const auto buf = std::make_unique_for_overwrite<std::byte[]>(kHashReadSize);
      work_(std::span<std::byte>(buf.get(), kHashReadSize));
    });
    if (!st) {
      // Fewer tasks than asked still count as success; only a failure of the first start is
      // returned.
      if (started > 0) break;
      return st;
    }
  }
  return {};
}

}  // namespace mirevo::scan
