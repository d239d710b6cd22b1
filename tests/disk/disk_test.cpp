/*
 * Checks which directory Measure reports for a path, how it words its failures and how a Usage
 * prints as JSON. A fake volume query gives fixed figures and records the paths it is asked about;
 * one test leaves it out and reads the real volume.
 */
#include "disk/disk.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "disk/platform.h"
#include "testing/temp_dir.h"

namespace mirevo::disk {
namespace {

using mirevo::testing::TempDir;
using ::testing::HasSubstr;

// Records the path it was asked about and answers with fixed figures.
struct FakeQuery {
  std::vector<std::string> asked;
  // The returned function captures this, so the FakeQuery must outlive it; repeated calls of fn()
  // add to one list.
  VolumeQuery fn() {
    return [this](const std::string& p) -> base::Result<Volume> {
      asked.push_back(p);
      return Volume{1000, 250};
    };
  }
};

TEST(Measure, MissingTailIsMeasuredAtDeepestExistingAncestor) {
  TempDir dir;
  std::filesystem::create_directories(dir.Sub("a"));
  FakeQuery q;
  // Only "a" exists, so "a/x/y/z" climbs three levels and "a" none.
  for (std::string_view rel : {"a/x/y/z", "a/x/y/z/", "a/x/../y", "a"}) {
    auto u = Measure(dir.Sub(rel), q.fn());
    ASSERT_TRUE(u) << rel << ": " << u.error().Text();
    EXPECT_EQ(u->Path, dir.Sub("a")) << rel;
    EXPECT_EQ(u->CapacityBytes, 1000);
    EXPECT_EQ(u->FreeBytes, 250);
  }
  for (const auto& p : q.asked) EXPECT_EQ(p, dir.Sub("a"));
}

TEST(Measure, Errors) {
  TempDir dir;
  dir.Write("file", "x");
  FakeQuery q;
  auto u = Measure("", q.fn());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "caminho vazio");

  // Below a regular file the path cannot be created: not the same as "does not exist".
  u = Measure(dir.Sub("file/x/y"), q.fn());
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().Text(), HasSubstr("Not a directory"));

  // "sub" does not exist, so the error names its parent, the directory that was queried.
  u = Measure(dir.Sub("sub"),
              [](const std::string&) -> base::Result<Volume> { return base::Fail("device gone"); });
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "medindo " + dir.path().string() + ": device gone");
  // The empty path and the path below a file both failed before the query ran; the "device gone"
  // case used its own lambda.
  EXPECT_TRUE(q.asked.empty());
}

TEST(Measure, RelativePathIsMadeAbsolute) {
  FakeQuery q;
  // Neither component exists, so the climb ends at the working directory.
  auto u = Measure("does-not-exist-here/child", q.fn());
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Path, std::filesystem::current_path().string());
}

TEST(Measure, RealVolume) {
  TempDir dir;
  auto u = Measure(dir.Sub("not/yet"));
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Path, dir.path().string());
  EXPECT_GT(u->CapacityBytes, 0);
  EXPECT_GE(u->FreeBytes, 0);
  EXPECT_LE(u->FreeBytes, u->CapacityBytes);
}

TEST(Usage, JSON) {
  EXPECT_EQ(base::DumpJSON(ToJSON(Usage{"/d<x>", 10, 4}), -1),
            R"({"path":"/d\u003cx\u003e","capacity_bytes":10,"free_bytes":4})");
}

}  // namespace
}  // namespace mirevo::disk
