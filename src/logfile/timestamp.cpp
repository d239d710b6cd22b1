#include <fmt/format.h>

#include "base/timefmt.h"
#include "logfile/logfile.h"

namespace mirevo::logfile {

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void TimestampWriter::append(std::string_view p) {
  std::size_t line = pending_.rfind('\n');
  line = line == std::string::npos ? 0 : line + 1;
  std::size_t open_len = pending_.size() - line;  // the open line's bytes kept so far
  pending_.append(p);
  for (;;) {
    std::size_t nl = pending_.find('\n', line);
    const std::size_t len = (nl == std::string::npos ? pending_.size() : nl) - line;
    std::size_t keep = len;
    if (cut_ > 0) {
      keep = open_len;  // the line was cut already: the rest of it goes too
    } else if (len > kMaxLineBytes) {
      keep = kMaxLineBytes;
      while (keep > 0 && isContinuationByte(pending_[line + keep])) --keep;
    }
    if (keep < len) {
      cut_ += len - keep;
      pending_.erase(line + keep, len - keep);
    }
    if (nl == std::string::npos) return;
    nl = line + keep;
    if (cut_ > 0) {
      const std::string marker = fmt::format(" … ({} bytes cut)", cut_);
      pending_.insert(nl, marker);
      nl += marker.size();
      cut_ = 0;
    }
    line = nl + 1;
    open_len = 0;
  }
}

base::Status TimestampWriter::writeLines() {
  if (dropped_ > 0) {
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
  return {};
}

base::Result<std::size_t> TimestampWriter::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  append(p);
  if (auto st = writeLines(); !st) {
    if (pending_.size() > kMaxPendingBytes) {
      // Down to half the cap, so that the cut is rare while writes fail; it ends at a line
      // start, so no half line is written later.
      const std::size_t nl = pending_.find('\n', pending_.size() - kMaxPendingBytes / 2 - 1);
      const std::size_t cut = nl == std::string::npos ? pending_.size() : nl + 1;
      dropped_ += cut;
      pending_.erase(0, cut);
    }
    return base::Fail(st.error());
  }
  return p.size();
}

base::Status TimestampWriter::Flush() {
  std::lock_guard lock(mu_);
  if (!pending_.empty() && pending_.back() != '\n') append("\n");
  base::Status st = writeLines();
  pending_.clear();
  return st;
}

}  // namespace mirevo::logfile
