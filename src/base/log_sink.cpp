/*
 * Puts the area's prefix before a line and passes it to a sink, which writes and flushes it under
 * a lock.
 */
#include "base/log_sink.h"

#include "base/quote.h"

namespace mirevo::base {

void StreamSink::Line(std::string_view text) {
  std::lock_guard lock(mu_);
  out_ << OneLine(text) << '\n';
  out_.flush();
}

void AreaLog::operator()(std::string_view text) const {
  if (sink_ == nullptr) return;
  std::string line;
  line.reserve(prefix_.size() + text.size());
  line.append(prefix_).append(text);
  sink_->Line(line);
}

}  // namespace mirevo::base
