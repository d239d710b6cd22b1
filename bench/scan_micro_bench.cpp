// Micro-benchmarks of the scanner's per-file work: hashing with the reusable 1 MiB buffer
// and classification by extension.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kind/kind.h"
#include "scan/scan.h"

namespace {

// A file of `size` pseudo-random bytes under /tmp, removed when the benchmark ends.
class TempFile {
 public:
  explicit TempFile(std::size_t size) {
    char name[] = "/tmp/mirevo-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    path_ = name;
    std::ofstream out(path_, std::ios::binary);
    std::string block(1 << 16, '\0');
    unsigned x = 12345;
    for (std::size_t done = 0; done < size; done += block.size()) {
      for (auto& c : block) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_HashFile(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  TempFile file(size);
  std::vector<std::byte> buf(static_cast<std::size_t>(state.range(1)));
  struct stat st {};
  if (::lstat(file.path().c_str(), &st) != 0) std::abort();
  const mirevo::scan::Seen seen{
      static_cast<std::int64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      mirevo::scan::FileID{st.st_dev, st.st_ino}};
  for (auto _ : state) {
    auto h = mirevo::scan::HashFile(file.path(), seen, buf);
    if (!h) state.SkipWithError(h.error().Text().c_str());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// File size, then read size: the 1 MiB buffer read whole, or in pieces that stay in the
// core's L2 cache between the copy and the digest.
BENCHMARK(BM_HashFile)->ArgsProduct({{4 << 10, 256 << 10, 64 << 20}, {1 << 20, 128 << 10}});

void BM_Classify(benchmark::State& state) {
  const std::vector<std::string> names = {"DCIM/100APPLE/IMG_0001.HEIC",
                                          "holiday/clip.MTS",
                                          "docs/report.final.pdf",
                                          "src/main.cpp",
                                          "README",
                                          "archive.tar.gz"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mirevo::kind::Classify(names[i++ % names.size()]));
  }
}
BENCHMARK(BM_Classify);

}  // namespace
