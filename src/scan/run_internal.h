#pragma once

// Pieces of the scanner that tests reach directly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "scan/scan.h"

namespace mirevo::scan {

// Points where tests observe or replace parts of a scan.
struct Seams {
  // Receives warnings and progress lines; standard error when null.
  std::ostream* err = nullptr;
  // Hashes one file; HashFile when empty.
  std::function<base::Result<std::string>(const std::string&, std::span<std::byte>)> hash;
  // Called by the writer after each batch it committed, with the batch's size.
  std::function<void(std::size_t)> after_flush;
};

// Run with seams.
Result runWith(const base::Context& ctx, index::DB& db, const index::Root& root,
               const Options& opt, const Seams& seams);

// "scan <root>: <files> files, <human bytes> hashed, <elapsed> elapsed\n", the elapsed time
// rounded to whole seconds ("45s", "2m5s", "1h0m3s").
std::string progressLine(const std::string& root, std::int64_t files, std::int64_t bytes,
                         std::chrono::nanoseconds elapsed);

// Half of `cpus`, at least 1.
int defaultWorkersFor(int cpus);

}  // namespace mirevo::scan
