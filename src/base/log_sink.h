#pragma once

// One way for every area to write log lines: producers hand a sink whole lines and never
// format line ends, prefixes or time stamps themselves, so a sink that adds those (the
// runner log with its time stamps and redaction) can stand in for any other.

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace mirevo::base {

// Receives log lines. Implementations are safe for concurrent use and write each line whole:
// lines from different tasks are never interleaved within a line.
class LogSink {
 public:
  virtual ~LogSink() = default;

  // Writes `text` as one line; `text` carries no line feed of its own (the sink ends the
  // line). A sink that fails to write drops the line: logging never fails its caller.
  virtual void Line(std::string_view text) = 0;
};

// Writes each line and a line feed to a stream, flushing after every line. The stream must
// outlive the sink and be written by nothing else while the sink is in use.
class StreamSink final : public LogSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void Line(std::string_view text) override;

 private:
  std::mutex mu_;
  std::ostream& out_;  // guarded by mu_
};

// Puts "<area>: " in front of every line before handing it to a sink, the form every log line
// of a long-running mode has ("watch: ..."). Writes nothing when given no sink. Cheap to copy;
// the sink must outlive every copy.
class AreaLog {
 public:
  AreaLog(LogSink* sink, std::string_view area) : sink_(sink), prefix_(std::string(area) + ": ") {}

  // Writes "<area>: <text>" as one line.
  void operator()(std::string_view text) const;

 private:
  LogSink* sink_;
  std::string prefix_;
};

}  // namespace mirevo::base
