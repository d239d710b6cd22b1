// Scans killed at random moments while the tree keeps changing never leave the index holding
// a hash that no state of a file had: one clean scan afterwards agrees with sha256sum.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "e2e/runner.h"
#include "index/db.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;

// relative path -> SHA-256 of every regular file below `root`, as sha256sum computes it.
std::map<std::string, std::string> sha256sumTree(const std::string& root) {
  std::map<std::string, std::string> out;
  const std::string cmd = "cd '" + root + "' && find . -type f -print0 | xargs -0 -r sha256sum";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen";
    return out;
  }
  char line[8192];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.size() < 68) continue;
    out[l.substr(68)] = l.substr(0, 64);  // "<hash>  ./<path>"
  }
  EXPECT_EQ(::pclose(p), 0);
  return out;
}

TEST(ScanKill, FortyKilledScansOfAChangingTreeThenOneCleanScanMatchSha256sum) {
  Runner r;
  ASSERT_EQ(r.Run({"init"}).exit_code, 0);
  const std::string root = r.Home() + "/tree";
  std::mt19937 rng(20260105);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto content = [&](std::size_t size) {
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  const auto path = [&](int i) {
    return root + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".jpg";
  };
  for (int i = 0; i < 150; ++i)
    r.dir().Write("home/tree/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".jpg",
                  content(1000 + pick(300000)));
  ASSERT_EQ(r.Run({"roots", "add", root}).exit_code, 0);

  const base::RealClock clock;
  const auto t0 = clock.Monotonic();
  ASSERT_EQ(r.Run({"scan", "--workers", "2"}).exit_code, 0);
  const auto full = clock.Monotonic() - t0;

  int killed = 0;
  for (int round = 0; round < 40; ++round) {
    for (int k = 0; k < 12; ++k) {
      const int i = pick(180);
      const std::string p = path(i);
      std::error_code ec;
      switch (pick(5)) {
        case 0:  // rewritten with the same size, likely in the second of an earlier hash
          if (fs::exists(p))
            r.dir().Write(fs::relative(p, r.dir().path()).string(), content(fs::file_size(p)));
          break;
        case 1:
          r.dir().Write(fs::relative(p, r.dir().path()).string(), content(1000 + pick(300000)));
          break;
        case 2:
          fs::remove(p, ec);
          break;
        case 3:
          fs::rename(p, path(pick(180)), ec);
          break;
        case 4:
          if (fs::exists(p)) fs::resize_file(p, fs::file_size(p) / 2, ec);
          break;
      }
    }
    // Killed at a random moment of a scan's expected run, from start-up to the last write.
    const auto delay =
        std::chrono::duration_cast<std::chrono::microseconds>(full) * pick(1000) / 800;
    std::thread killer;
    RunResult res = r.Run({"scan", "--workers", "2"}, "", [&](pid_t pid) {
      killer = std::thread([pid, delay] {
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
      });
    });
    killer.join();
    if (res.exit_code == 128 + SIGKILL) ++killed;
  }
  EXPECT_GT(killed, 10) << "too few scans were interrupted for the test to mean much";

  RunResult clean = r.Run({"scan", "--workers", "2"});
  ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;

  const auto ctx = base::Context::Background();
  auto db = index::Open(ctx, r.DataDir());
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ((*db)->QueryInt(
                ctx, "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"),
            0);
  auto rows = (*db)->FilesUnder(ctx, 1, "");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::map<std::string, std::string> indexed;
  for (const auto& f : *rows) indexed[f.RelPath] = f.SHA256;
  EXPECT_EQ(indexed, sha256sumTree(root));
}

}  // namespace
}  // namespace mirevo::e2e
