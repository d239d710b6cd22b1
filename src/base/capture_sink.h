#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_sink.h"

namespace mirevo::base {

// A sink that keeps the lines it receives, for tests to read back. Thread-safe.
class CaptureSink final : public LogSink {
 public:
  void Line(std::string_view text) override;

  // The lines received so far, in order.
  std::vector<std::string> Lines() const;
  // Every line received so far followed by a line feed: what a stream sink would have written.
  std::string Text() const;
  // How many lines contain `needle`.
  std::size_t Count(std::string_view needle) const;
  // Forgets every line received so far.
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace mirevo::base
