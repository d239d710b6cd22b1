/*
 * Moves an oversized log aside, opens the log for appending and passes lines to a writer one at a
 * time. File::Write does not look at the size, so a log that stays open can grow past the cap
 * until it is next trimmed. Failures go back to the caller as results, except in WriterSink, which
 * turns them into a line on its fallback.
 */
#include "logfile/logfile.h"

#include <filesystem>
#include <system_error>

#include "base/dirs.h"
#include "base/fs_error.h"
#include "base/fs_path.h"
#include "base/quote.h"
#include "logfile/platform.h"

namespace mirevo::logfile {

namespace fs = std::filesystem;

base::Result<std::size_t> File::Write(std::string_view p) {
  if (auto st = base::WriteAll(fd_, p, path_); !st) return base::Fail(st.error());
  return p.size();
}

base::Status TrimIfLarge(const std::string& path, std::uint64_t max) {
  const fs::path log = base::PathFromUTF8(path);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(log, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return base::Fail(base::FsError("stat " + path, ec));
  }
  if (size <= max) return {};
  const std::string old = path + ".1";
  if (auto st = base::RemoveIfExists(old); !st) return st;
  fs::rename(log, base::PathFromUTF8(old), ec);
  if (ec) return base::Fail(base::FsError("rename " + path + " " + old, ec));
  return {};
}

base::Result<std::unique_ptr<File>> Open(const std::string& path, std::uint64_t max) {
  // A bare file name has no parent path, so no directory is made for it.
  const std::string dir = base::UTF8FromPath(base::PathFromUTF8(path).parent_path());
  if (!dir.empty()) {
    if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  }
  if (auto st = TrimIfLarge(path, max); !st) return base::Fail(st.error());
  auto fd = openAppend(path);
  if (!fd) return base::Fail(fd.error());
  return std::make_unique<File>(std::move(*fd), path);
}

void WriterSink::Line(std::string_view text) {
  std::string line = base::OneLine(text);
  line.push_back('\n');
  base::Result<std::size_t> r;
  {
    // The lock covers the write alone; the fallback runs after its release, so reporting a failure
    // does not hold up other lines.
    std::lock_guard lock(mu_);
    r = w_.Write(line);
  }
  if (!r) fallback_.Line("log write failed: " + r.error().Text() + ": " + std::string(text));
}

}  // namespace mirevo::logfile
