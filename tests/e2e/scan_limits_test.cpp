// A scan of many folders, each file keeping its folder open until it is hashed: the program
// lifts a low soft limit on open files as far as the system lets it, and within whatever limit
// it has, the walk waits for folders to be let go of rather than leave folders unread.

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "e2e/runner.h"
#include "index/db.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 3000;

// A library of many folders with one photo each: every file in flight keeps its folder open.
class ScanLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(r_.Run({"init"}).exit_code, 0);
    root_ = r_.Home() + "/photos";
    for (int i = 0; i < kFolders; ++i) {
      r_.dir().Write("home/photos/" + std::to_string(i) + "/p.jpg", "photo " + std::to_string(i));
    }
    ASSERT_EQ(r_.Run({"roots", "add", root_}).exit_code, 0);
    RunResult first = r_.Run({"scan"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(liveRows(), kFolders);
    // New modification times: the next scan hashes every file again.
    const auto later = fs::last_write_time(root_ + "/0/p.jpg") + std::chrono::hours(1);
    for (int i = 0; i < kFolders; ++i) {
      fs::last_write_time(root_ + "/" + std::to_string(i) + "/p.jpg", later);
    }
  }

  std::int64_t liveRows() {
    const auto ctx = base::Context::Background();
    auto db = index::Open(ctx, r_.DataDir());
    if (!db) {
      ADD_FAILURE() << db.error().Text();
      return -1;
    }
    auto n = (*db)->LiveCount(ctx, 1);
    if (!n) {
      ADD_FAILURE() << n.error().Text();
      return -1;
    }
    return *n;
  }

  // Later runs start with open files limited to `soft`, the hard limit `hard`.
  void limitOpenFiles(rlim_t soft, rlim_t hard) {
    r_.SetWrapper({"/usr/bin/prlimit",
                   "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--"});
  }

  Runner r_;
  std::string root_;
};

TEST_F(ScanLimits, ALowSoftLimitIsRaisedToWhatTheSystemAllows) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 8192) GTEST_SKIP() << "hard limit on open files too low: " << lim.rlim_max;
  limitOpenFiles(256, lim.rlim_max);
  RunResult res = r_.Run({"scan"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err.find("Too many open files"), std::string::npos) << res.err;
  EXPECT_NE(res.out.find("marked missing: 0"), std::string::npos) << res.out;
  EXPECT_EQ(liveRows(), kFolders);
}

TEST_F(ScanLimits, AFewHundredOpenFilesStillScanEveryFolder) {
  limitOpenFiles(256, 256);
  RunResult res = r_.Run({"scan", "--workers", "8"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err.find("Too many open files"), std::string::npos) << res.err;
  EXPECT_NE(res.out.find("hashed: 3000,"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("marked missing: 0"), std::string::npos) << res.out;
  EXPECT_EQ(liveRows(), kFolders);
}

}  // namespace
}  // namespace mirevo::e2e
