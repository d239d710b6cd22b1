// Announce of a large library from a fresh index: N live files with distinct random hashes, none
// announced yet, sent to the local stand-in backend over loopback by the sync pass's Announce.
// Prints the wall and CPU time of the whole announce, the number of batches, and the time of the
// first and last tenth of the batches (a pass whose batches re-read the hashes already handled
// grows slower batch by batch).
//
//   announce_bench [files=100000]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/log_sink.h"
#include "cloud/client.h"
#include "cloud/operations.h"
#include "cloudsync/syncer.h"
#include "devcloud/server.h"
#include "index/db.h"

namespace {

using Steady = std::chrono::steady_clock;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Keeps the time at which each batch's progress line arrived.
class BatchTimes final : public mirevo::base::LogSink {
 public:
  void Line(std::string_view) override {
    std::lock_guard lock(mu_);
    at_.push_back(Steady::now());
  }
  std::vector<Steady::time_point> at() const {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Steady::time_point> at_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace mirevo;
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const auto ctx = base::Context::Background();

  char dir_template[] = "/tmp/announce-bench-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template;
  auto db = index::Open(ctx, dir);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Text().c_str());
    return 1;
  }
  auto root = (*db)->AddRoot(ctx, "/bench", 1);
  std::mt19937_64 rng(42);
  const auto fill_start = Steady::now();
  for (int start = 0; start < files; start += 10000) {
    auto st = (*db)->tx(ctx, [&](index::Tx& tx) -> base::Status {
      for (int n = start; n < std::min(files, start + 10000); ++n) {
        index::File f;
        f.RootID = *root;
        f.RelPath = fmt::format("d{:03}/f{:06}.jpg", n % 1000, n);
        f.Size = 1000 + n;
        f.SHA256 = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
        f.Kind = "image";
        f.FirstSeenNs = f.LastSeenNs = 1;
        if (auto s = tx.ApplySeenTx(ctx, f); !s) return s;
      }
      return {};
    });
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      return 1;
    }
  }
  const double fill_s = std::chrono::duration<double>(Steady::now() - fill_start).count();

  auto server = devcloud::Server::Start({});
  if (!server) return 1;
  const auto paired = (*server)->backend().AddRunner(devcloud::Runner{});
  base::RealClock clock;
  cloud::ClientOptions co;
  co.Server = (*server)->Url();
  co.Project = "bench";
  cloud::Client client(std::move(co), clock);
  cloud::Session session(client, paired.token);
  BatchTimes times;
  cloudsync::Syncer syncer;
  syncer.DB = db->get();
  syncer.Session = &session;
  syncer.Clock = &clock;
  syncer.Progress = &times;

  const double cpu0 = cpuSeconds();
  const auto t0 = Steady::now();
  cloudsync::AnnounceSummary sum;
  auto st = syncer.Announce(ctx, sum);
  const auto t1 = Steady::now();
  const double cpu = cpuSeconds() - cpu0;
  if (!st) {
    std::fprintf(stderr, "announce: %s\n", st.error().Text().c_str());
    return 1;
  }
  const auto at = times.at();
  auto span = [&](std::size_t from, std::size_t to) {
    const auto begin = from == 0 ? t0 : at[from - 1];
    return std::chrono::duration<double, std::milli>(at[to - 1] - begin).count() /
           static_cast<double>(to - from);
  };
  const std::size_t tenth = std::max<std::size_t>(1, at.size() / 10);
  std::printf("files: %d (index filled in %.2f s)\n", files, fill_s);
  std::printf("announced: %lld added, %lld batches\n", static_cast<long long>(sum.Added),
              static_cast<long long>(sum.Batches));
  std::printf("wall: %.3f s, CPU (runner and in-process backend): %.3f s\n",
              std::chrono::duration<double>(t1 - t0).count(), cpu);
  std::printf("mean batch: first tenth %.1f ms, last tenth %.1f ms\n", span(0, tenth),
              span(at.size() - tenth, at.size()));
  std::printf("backend holds: %zu\n",
              (*server)->backend().LibrarySnapshot().held[paired.runner_id].size());
  db->reset();
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
