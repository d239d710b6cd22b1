#pragma once

// The runner log: the file with its size cap and single previous generation, a writer that
// hides secrets and the query strings of signed addresses, and a writer that puts a time stamp
// in front of every complete line. The watch command stacks them: redactor, then time stamps,
// then the file.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log_sink.h"
#include "base/thread_annotations.h"

namespace mirevo::logfile {

// The cap of runner.log: 10 MiB.
inline constexpr std::uint64_t kMaxLogBytes = 10u << 20;

// A destination of bytes. Write returns the count of `p` taken (all of it) or the error; a
// failed write takes nothing.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<std::size_t> Write(std::string_view p) = 0;
};

// A log file open for appending. Not locked: callers serialise (TimestampWriter does).
class File final : public Writer {
 public:
  File(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Result<std::size_t> Write(std::string_view p) override;
  const std::string& Path() const { return path_; }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

// Rotates `path` when it is larger than `max` bytes (a file of exactly `max` stays): any old
// "<path>.1" is removed and the log renamed to it, so one previous generation remains. An
// absent log is fine. Errors: the status, remove or rename error.
base::Status TrimIfLarge(const std::string& path, std::uint64_t max);

// Creates the log's directory and its parents (0700), trims the log (TrimIfLarge) and opens it
// for appending, created 0600 when absent. Errors: the mkdir, trim or open error.
base::Result<std::unique_ptr<File>> Open(const std::string& path, std::uint64_t max);

// `text` with every secret (empty ones ignored) replaced with "[redacted]" and the query string
// of every http(s) address with "?[redacted]": what the log shows of it. Never fails.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

// Redacts each message as Redact() does, then writes the result to the destination. Each call is
// redacted on its own: write whole messages. Not locked: the caller serialises.
class Redactor final : public Writer {
 public:
  Redactor(Writer& w, std::vector<std::string> secrets) : w_(w), secrets_(std::move(secrets)) {}
  // The count is p.size() on success, whatever the redacted length; any failure takes 0.
  base::Result<std::size_t> Write(std::string_view p) override;
  // The text as it would be written.
  std::string Redact(std::string_view p) const { return logfile::Redact(p, secrets_); }

 private:
  Writer& w_;
  const std::vector<std::string> secrets_;  // empty entries are ignored
};

// Puts "<RFC 3339 local time> " in front of every complete line and writes each line whole.
// Bytes after the last line feed wait for the next write or Flush; a line whose write fails
// stays pending for the next call. A line longer than kMaxLineBytes keeps its first
// kMaxLineBytes (cut at a character boundary) followed by " … (N bytes cut)". While writes keep
// failing (a full disk) the lines left pending stay within kMaxPendingBytes: the oldest whole
// lines are dropped, and the next write that goes through (or Flush) is preceded by a line
// saying how many bytes were lost. Safe for concurrent use.
class TimestampWriter final : public Writer {
 public:
  static constexpr std::size_t kMaxLineBytes = 64u << 10;
  static constexpr std::size_t kMaxPendingBytes = 1u << 20;

  TimestampWriter(Writer& w, const base::Clock& clock) : w_(w), clock_(clock) {}
  base::Result<std::size_t> Write(std::string_view p) override;
  // Writes the pending bytes, if any, as lines (the last one ended with a line feed), after the
  // notice of a loss not yet reported; what cannot be written is dropped, and the first write
  // error is returned.
  base::Status Flush();

 private:
  // Appends `p` to pending_, shortening each overlong line.
  void append(std::string_view p) REQUIRES(mu_);
  // Writes the loss notice, then the complete pending lines, stopping at the first failure.
  base::Status writeLines() REQUIRES(mu_);

  Writer& w_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::string pending_ GUARDED_BY(mu_);
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;  // bytes let go since the last good write
  std::uint64_t cut_ GUARDED_BY(mu_) = 0;      // bytes cut from the open (last) pending line
};

// A LogSink over a Writer: each line and a line feed in one write. A line the writer refuses
// is reported on `fallback` (with the error) instead of disappearing; a line that the fallback
// also cannot take is dropped, since logging never fails its caller. Safe for concurrent use;
// both must outlive the sink.
class WriterSink final : public base::LogSink {
 public:
  WriterSink(Writer& w, base::LogSink& fallback) : w_(w), fallback_(fallback) {}
  void Line(std::string_view text) override;

 private:
  std::mutex mu_;  // one line at a time through w_
  Writer& w_;
  base::LogSink& fallback_;
};

}  // namespace mirevo::logfile
