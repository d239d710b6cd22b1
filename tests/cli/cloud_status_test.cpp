// The cloud section of `status`: what the index remembers, and the live hello against the
// local stand-in backend on 127.0.0.1.

#include <gtest/gtest.h>

#include "base/env.h"
#include "cli/sync.h"
#include "devcloud/server.h"
#include "index/state_keys.h"
#include "testing/temp_dir.h"

namespace mirevo::cli {
namespace {

// Gives each test its own index, configuration and environment, with a disk query that answers
// 1000 bytes of capacity and 400 free without asking the real disk. Members are destroyed in
// reverse order of declaration, so db_ goes before tmp_, the directory its files live in.
class CloudStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = index::Open(ctx_, tmp_.path());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    cfg_.Role = "vault";
    cfg_.DeviceID = "dev-1";
    cfg_.DataDir = tmp_.path().string();
    cfg_.Inbox = "/photos/inbox";
    cfg_.SessionID = "ws-status";
    env_.clock = &clock_;
    env_.env = &host_;
    env_.volume = [](const std::string&) -> base::Result<disk::Volume> {
      return disk::Volume{1000, 400};
    };
  }

  // A failed write is recorded as a fatal failure but returns only from this helper, so the
  // calling test runs on.
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->SetState(ctx_, key, value));
  }

  const base::Context ctx_ = base::Context::Background();
  base::RealClock clock_;
  base::MapEnv host_;
  cloudEnv env_;
  testing::TempDir tmp_;
  std::unique_ptr<index::DB> db_;
  config::Config cfg_;
};

TEST_F(CloudStatusTest, BuildReadsTheLinkStateAndTheLastPull) {
  Set(index::kStateRunnerID, "r_1");
  // Stored in nanoseconds and shown in whole seconds: 5999999999 / 1000000000 gives 5, cut off and
  // not rounded up to 6.
  Set(index::kStateLastHelloNs, "5999999999");
  Set(index::kStateDiaryCursor, "12");
  Set(index::kStateServerSeq, "30");
  Set(index::kStatePullLastNs, "0");
  Set(index::kStatePullLastDownloaded, "4");
  Set(index::kStatePullLastHashMismatch, "1");
  Set(index::kStatePullLastSizeMismatch, "2");
  Set(index::kStatePullLastFailed, "3");
  Set(index::kStatePullRemaining, "9");
  Set(index::kStatePullLastComplete, "1");
  Set(index::kStatePullLastDiskFull, "2");  // only 1 counts
  // This file is announced but was never put in the index, so it counts as one announced and one
  // lost, with nothing waiting to be added.
  ASSERT_TRUE(db_->MarkAnnounced(
      ctx_, std::vector<index::AnnounceCandidate>{{"gone", 1, "image", "a"}}, 1));

  report::CloudStatus s = buildCloudStatus(ctx_, *db_, cfg_, "ws://x", "proj", true, env_);
  EXPECT_TRUE(s.Paired);
  EXPECT_EQ(s.Server, "ws://x");
  EXPECT_EQ(s.Project, "proj");
  EXPECT_EQ(s.Role, "vault");
  EXPECT_EQ(s.DeviceID, "dev-1");
  EXPECT_EQ(s.RunnerID, "r_1");
  EXPECT_EQ(s.LastHelloAt, 5);
  EXPECT_EQ(s.LocalDiarySeq, 12);
  EXPECT_EQ(s.ServerDiarySeq, 30);
  EXPECT_EQ(s.PendingAdded, 0);
  EXPECT_EQ(s.PendingLost, 1);
  EXPECT_EQ(s.Announced, 1);
  ASSERT_TRUE(s.Pull);
  // Comparing the dumped text checks the member names, their order and their types at once.
  EXPECT_EQ(base::DumpJSON(report::ToJSON(*s.Pull), -1),
            R"({"inbox":"/photos/inbox","last_at":0,"downloaded":4,"hash_mismatch":1,)"
            R"("size_mismatch":2,"failed":3,"remaining":9,"complete":true,"disk_full":false})");
  ASSERT_TRUE(s.Disk);
  EXPECT_EQ(s.Disk->CapacityBytes, 1000);
  EXPECT_EQ(s.Disk->FreeBytes, 400);
  EXPECT_FALSE(s.Offline);

  // Nothing stored and no disk: zeros, and no disk member.
  ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM sync_state"));
  // A failing disk query costs the status only its Disk member; the build still returns the rest.
  env_.volume = [](const std::string&) -> base::Result<disk::Volume> {
    return base::Fail("no volume");
  };
  s = buildCloudStatus(ctx_, *db_, cfg_, "ws://x", "", false, env_);
  EXPECT_EQ(s.LastHelloAt, 0);
  EXPECT_EQ(s.RunnerID, "");
  // Pull is present even with the state table emptied, and the missing completion key reads as
  // false.
  EXPECT_FALSE(s.Pull->Complete);
  EXPECT_FALSE(s.Disk);
}

TEST_F(CloudStatusTest, RefreshSaysHelloOrWhyItCouldNot) {
  auto server = devcloud::Server::Start({});
  ASSERT_TRUE(server.has_value()) << server.error();
  (*server)->backend().UpdateSettings([](devcloud::Settings& s) {
    // A library of 300 bytes against the fixture's 400 free bytes is what makes Fits true below.
    s.library_bytes = 300;
    s.seq = 77;
  });
  const auto paired = (*server)->backend().AddRunner(devcloud::Runner{});
  report::CloudStatus s = buildCloudStatus(ctx_, *db_, cfg_, (*server)->Url(), "proj", true, env_);

  refreshCloudStatus(ctx_, *db_, cfg_, s, paired.token, env_);
  EXPECT_FALSE(s.Offline) << s.OfflineReason;
  EXPECT_EQ(s.ServerDiarySeq, 77);
  EXPECT_EQ(s.RunnerID, paired.runner_id);
  // The fixture uses the real clock, so the time of the hello can only be checked against a lower
  // bound.
  EXPECT_GT(s.LastHelloAt, 1'700'000'000);
  ASSERT_TRUE(s.Capacity);
  EXPECT_EQ(s.Capacity->LibraryBytes, 300);
  EXPECT_EQ(s.Capacity->FreeBytes, 400) << "hello carried the measured disk";
  EXPECT_TRUE(s.Capacity->Fits);
  EXPECT_EQ(db_->State(ctx_, index::kStateRunnerID), paired.runner_id) << "hello stored its state";

  // The index cannot take hello's state (a pass holds it): the backend's answer still counts.
  ASSERT_TRUE(db_->Exec(ctx_, "PRAGMA query_only=ON"));
  (*server)->backend().UpdateSettings([](devcloud::Settings& s) { s.seq = 78; });
  // SQLite still reads under query_only, so the rebuilt status starts from the stored 77. The 78
  // seen after the refresh can then come only from the reply.
  s = buildCloudStatus(ctx_, *db_, cfg_, (*server)->Url(), "proj", true, env_);
  refreshCloudStatus(ctx_, *db_, cfg_, s, paired.token, env_);
  ASSERT_TRUE(db_->Exec(ctx_, "PRAGMA query_only=OFF"));
  EXPECT_FALSE(s.Offline) << s.OfflineReason;
  EXPECT_EQ(s.ServerDiarySeq, 78);
  EXPECT_EQ(db_->StateInt(ctx_, index::kStateServerSeq), 77) << "nothing could be stored";

  // The token is unchanged but its runner is revoked, so the backend refuses the hello and the
  // status has to turn that into advice to pair again.
  ASSERT_TRUE((*server)->backend().Revoke(paired.runner_id));
  s = buildCloudStatus(ctx_, *db_, cfg_, (*server)->Url(), "proj", true, env_);
  refreshCloudStatus(ctx_, *db_, cfg_, s, paired.token, env_);
  EXPECT_TRUE(s.Offline);
  EXPECT_EQ(s.OfflineReason, "this machine is no longer linked to the account; run `pair` again");

  // The server is still running, so the reason comes from the missing pairing and not from a
  // failed connection. Building the status anew also drops what the earlier refreshes filled in,
  // which is why Capacity must be absent.
  s = buildCloudStatus(ctx_, *db_, cfg_, (*server)->Url(), "proj", false, env_);
  refreshCloudStatus(ctx_, *db_, cfg_, s, "", env_);
  EXPECT_TRUE(s.Offline);
  EXPECT_EQ(s.OfflineReason, "not paired");
  EXPECT_FALSE(s.Capacity);
}

}  // namespace
}  // namespace mirevo::cli
