#include <fmt/format.h>

#include "base/timefmt.h"
#include "logfile/logfile.h"

namespace mirevo::logfile {

base::Result<std::size_t> TimestampWriter::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  pending_.append(p);
  if (pending_.size() > kMaxPendingBytes) {
    // Down to half the cap, so that the cut is rare while writes fail; it ends at a line
    // start, so no half line is written later.
    const std::size_t nl = pending_.find('\n', pending_.size() - kMaxPendingBytes / 2 - 1);
    const std::size_t cut = nl == std::string::npos ? pending_.size() : nl + 1;
    dropped_ += cut;
    pending_.erase(0, cut);
  }
  if (dropped_ > 0 && pending_.find('\n') != std::string::npos) {
    auto n =
        w_.Write(fmt::format("{} log: {} bytes of earlier lines dropped: the log could not be "
                             "written\n",
                             base::FormatRFC3339Local(clock_.Now()), dropped_));
    if (!n) return base::Fail(n.error());
    dropped_ = 0;
  }
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line(pending_.data() + start, nl + 1 - start);
    auto n = w_.Write(fmt::format("{} {}", base::FormatRFC3339Local(clock_.Now()), line));
    if (!n) {
      // The failed line and the ones after it wait for the next call.
      pending_.erase(0, start);
      return base::Fail(n.error());
    }
  }
  pending_.erase(0, start);
  return p.size();
}

base::Status TimestampWriter::Flush() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return {};
  const std::string text = fmt::format("{} {}\n", base::FormatRFC3339Local(clock_.Now()), pending_);
  pending_.clear();
  auto n = w_.Write(text);
  if (!n) return base::Fail(n.error());
  return {};
}

}  // namespace mirevo::logfile
