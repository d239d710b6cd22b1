/*
 * Checks how mount table text becomes Mount records, which file system types count as the kernel's
 * own, and how a Tracker reports mount points below a root as gone or back. The tracker tests pass
 * in mount tables by hand, so nothing is really mounted. What must outlive one Tracker travels
 * through the index database, as a JSON list stored under StateKey for the root.
 */
#include "mounts/mounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index/db.h"
#include "mounts/platform.h"
#include "testing/temp_dir.h"

namespace mirevo::mounts {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MountInfoTest, ParsesPointsTypesAndDevices) {
  // The malformed line is skipped without losing the entry after it, the last entry needs no line
  // feed, and the octal escape \040 turns into a space.
  const std::vector<Mount> got = ParseMountInfo(
      "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
      "95 29 8:17 / /home/ana/Pictures/My\\040NAS rw,relatime shared:50 master:3 - nfs4 "
      "nas:/photos rw\n"
      "broken line\n"
      "96 29 259:1048577 /sub /mnt/x rw - ext4 /dev/nvme0n1p1 rw");
  // For 259:1048577 the minor is 0x100001: its low byte gives 1, and the remaining 0x100000
  // shifted left by 12 gives 1ull << 32.
  EXPECT_THAT(got, ElementsAre(Mount{22, "/proc", "proc", 21},
                               Mount{95, "/home/ana/Pictures/My NAS", "nfs4", (8u << 8) | 17u},
                               // Minor numbers above 255 go to the high bits, as in makedev.
                               Mount{96, "/mnt/x", "ext4", (259u << 8) | 1u | (1ull << 32)}));
}

TEST(MountInfoTest, KernelFileSystems) {
  for (auto fs : {"proc", "sysfs", "devtmpfs", "devpts", "cgroup2", "debugfs", "tracefs",
                  "securityfs", "bpf", "configfs", "mqueue", "hugetlbfs", "pstore"}) {
    EXPECT_TRUE(KernelFS(fs)) << fs;
  }
  // tmpfs belongs here although it has no disk behind it: users can keep files on it.
  for (auto fs : {"ext4", "tmpfs", "nfs4", "cifs", "fuse.sshfs", "vfat", "btrfs"}) {
    EXPECT_FALSE(KernelFS(fs)) << fs;
  }
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = index::Open(ctx_, tmp_.Sub("data"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto id = db_->AddRoot(ctx_, "/r", 0);
    ASSERT_TRUE(id);
    root_ = *id;
  }
  void put(std::string rel) {
    index::File f{.RootID = root_,
                  .RelPath = std::move(rel),
                  .Size = 1,
                  .SHA256 = "h",
                  .Kind = "image",
                  .FirstSeenNs = 0,
                  .LastSeenNs = 0,
                  .MissingSinceNs = {}};
    ASSERT_TRUE(db_->tx(ctx_, [&](index::Tx& tx) { return tx.ApplySeenTx(ctx_, f); }));
  }
  // A failed refresh is recorded and yields an empty Change, so the test runs on to its later
  // checks.
  Change refresh(Tracker& t, std::vector<Mount> table) {
    auto ch = t.RefreshWith(ctx_, *db_, table);
    EXPECT_TRUE(ch) << ch.error().Text();
    return ch.value_or(Change{});
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  std::unique_ptr<index::DB> db_;
  std::int64_t root_ = 0;
};

TEST_F(TrackerTest, RemembersMountPointsAcrossProcessesUntilNothingBelowIsIndexed) {
  const Mount nas{7, "/r/nas", "nfs4", 1};
  const Mount usb{8, "/r/a/usb", "vfat", 2};
  const Mount proc{9, "/r/proc", "proc", 3};
  // Shares the leading text "/r" with the root but lies outside it, so a plain prefix comparison
  // would wrongly take it in.
  const Mount elsewhere{10, "/rx/nas", "nfs4", 4};
  {
    Tracker t("/r", root_);
    Change ch = refresh(t, {nas, usb, proc, elsewhere});
    EXPECT_THAT(ch.gone, IsEmpty());
    EXPECT_THAT(ch.back, IsEmpty());
    EXPECT_THAT(t.Unavailable(), IsEmpty());
  }
  put("nas/a.jpg");
  // Starts with "nas" but is not below it; Covers must compare whole path components.
  put("nasty.jpg");

  // A later process, after the share was unmounted: only what is indexed below it is kept.
  Tracker t("/r", root_);
  // The usb mount has vanished too, but no file below a/usb was indexed, so it is forgotten rather
  // than reported.
  Change ch = refresh(t, {proc});
  EXPECT_THAT(ch.gone, ElementsAre("nas"));
  EXPECT_THAT(t.Unavailable(), ElementsAre("nas"));
  EXPECT_TRUE(t.Covers("nas"));
  EXPECT_TRUE(t.Covers("nas/x/y.jpg"));
  EXPECT_FALSE(t.Covers("nasty.jpg"));
  EXPECT_FALSE(t.Covers("a/usb/z"));
  EXPECT_EQ(t.Abs("nas/x"), "/r/nas/x");
  EXPECT_EQ(db_->State(ctx_, StateKey(root_)).value_or(""), "[\"nas\"]");

  // Unchanged: nothing new to say.
  ch = refresh(t, {proc});
  EXPECT_THAT(ch.gone, IsEmpty());

  // Mounted again (a new mount ID), then remounted under the same point.
  ch = refresh(t, {proc, Mount{11, "/r/nas", "nfs4", 5}});
  EXPECT_THAT(ch.back, ElementsAre("nas"));
  EXPECT_THAT(t.Unavailable(), IsEmpty());
  // The ID goes from 11 to 12 with no refresh in between that saw the point missing; the changed
  // ID alone makes it count as back.
  ch = refresh(t, {proc, Mount{12, "/r/nas", "nfs4", 5}});
  EXPECT_THAT(ch.back, ElementsAre("nas"));
  ch = refresh(t, {proc, Mount{12, "/r/nas", "nfs4", 5}});
  EXPECT_THAT(ch.back, IsEmpty());
}

TEST_F(TrackerTest, UnreadableMountTableLeavesEveryRememberedPointUnavailable) {
  put("nas/a.jpg");
  ASSERT_TRUE(db_->SetState(ctx_, StateKey(root_), "[\"nas\"]"));
  Tracker t("/r", root_);
  // An error in place of the table does not fail the refresh.
  auto ch = t.RefreshWith(ctx_, *db_, base::Fail("no table"));
  ASSERT_TRUE(ch);
  EXPECT_THAT(ch->gone, ElementsAre("nas"));
  EXPECT_TRUE(t.Covers("nas/a.jpg"));
}

}  // namespace
}  // namespace mirevo::mounts
