/*
 * Stores each line in a vector and answers queries from it, every method holding one mutex
 * throughout, so reads and writes may come from different threads.
 */
#include "base/capture_sink.h"

namespace mirevo::base {

void CaptureSink::Line(std::string_view text) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(text);
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string CaptureSink::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out.append(l).push_back('\n');
  return out;
}

std::size_t CaptureSink::Count(std::string_view needle) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Adds at most 1 per line: "a" counts once in "aa".
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

void CaptureSink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace mirevo::base
