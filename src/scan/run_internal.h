#pragma once

// Pieces of the scanner that tests reach directly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "scan/scan.h"

namespace mirevo::scan {

// Points where tests observe or replace parts of a scan.
struct Seams {
  // Called on a hashing task before it opens a file to hash, with the file's absolute path;
  // an error returned takes the place of the file's hash.
  std::function<std::optional<base::Error>(const std::string& abs)> before_hash;
  // Called on a hashing task once a file's hash (or error) is known, before it is handed
  // over, with the file's absolute path.
  std::function<void(const std::string& abs)> after_hash;
  // Called on a hashing task after each chunk it read of a file, with the file's absolute
  // path and the bytes read so far.
  std::function<void(const std::string& abs, std::int64_t bytes)> after_read;
  // Called by the walker before it opens a subdirectory, with the subdirectory's path; an
  // error returned takes the place of opening it.
  std::function<std::optional<base::Error>(const std::string& abs)> before_enter;
  // Called by the writer after each batch it committed, with the batch's size.
  std::function<void(std::size_t)> after_flush;
  // Folders that files on their way may hold open beyond the walker's own; 0: the platform's
  // budget.
  std::size_t folder_budget = 0;
};

class InputFile;

// Hashes the open `file` like HashFile, calling `after_read` (when set) with the bytes read
// so far after each chunk; stops between chunks with the error of `ctx` once it ends.
base::Result<std::string> hashOpened(const base::Context& ctx, InputFile& file, const Seen& seen,
                                     std::span<std::byte> buf,
                                     const std::function<void(std::int64_t)>& after_read);

// The checks around hashing `file` against what the walk saw: before reading, it must be a
// regular file with content here, the identity seen (when known), and the size and
// modification time seen; after reading, still that size and time. Fails with ErrChanged, or
// with the error of the status call.
base::Status checkBeforeHashing(const InputFile& file, const Seen& seen);
base::Status checkAfterHashing(const InputFile& file, const Seen& seen);

// Run with seams.
Result runWith(const base::Context& ctx, index::DB& db, const index::Root& root, const Options& opt,
               const Seams& seams);

// "scan <root>: <files> files, <human bytes> hashed, <elapsed> elapsed", the elapsed time
// rounded to whole seconds ("45s", "2m5s", "1h0m3s").
std::string progressLine(const std::string& root, std::int64_t files, std::int64_t bytes,
                         std::chrono::nanoseconds elapsed);

// Half of `cpus`, at least 1.
int defaultWorkersFor(int cpus);

}  // namespace mirevo::scan
