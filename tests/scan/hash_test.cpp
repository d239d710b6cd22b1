#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scan/run_internal.h"
#include "scan/scan.h"
#include "testing/temp_dir.h"

namespace mirevo::scan {
namespace {

using mirevo::testing::TempDir;
using ::testing::HasSubstr;

TEST(HashFile, KnownDigestsWithAnyChunkSize) {
  TempDir dir;
  const std::string big(3 * 1000 + 17, 'a');
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"hello", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {big, "56657c48e5087922a4f0c8bdf58ba4bad24af9138cc02eda6dce0f96754887ed"},
  };
  for (std::size_t chunk : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    std::vector<std::byte> buf(chunk);
    for (const auto& c : cases) {
      const std::string p = dir.Write("f", c.content);
      auto h = HashFile(p, buf);
      ASSERT_TRUE(h) << h.error().Text();
      EXPECT_EQ(*h, c.want) << "chunk " << chunk << " content " << c.content;
    }
  }
}

TEST(HashFile, ChunkSizeDoesNotChangeTheDigest) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7 % 251);
  const std::string p = dir.Write("f", content);
  std::vector<std::byte> small(13), large(1 << 20);
  auto a = HashFile(p, small);
  auto b = HashFile(p, large);
  auto c = HashFile(p, {});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(a->size(), 64u);
}

TEST(HashFile, OpenErrorIsReturned) {
  std::vector<std::byte> buf(16);
  auto h = HashFile("/nonexistent/file", buf);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "open /nonexistent/file: No such file or directory");
  EXPECT_TRUE(base::IsNotExist(h.error()));

  TempDir dir;
  h = HashFile(dir.path().string(), buf);  // a directory opens but cannot be read
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().Text(), HasSubstr("Is a directory"));
}

TEST(CheckRoot, Cases) {
  TempDir dir;
  dir.Write("file", "x");
  std::filesystem::create_directory(dir.Sub("empty"));
  EXPECT_TRUE(CheckRoot(dir.Sub("empty")));
  EXPECT_TRUE(CheckRoot(dir.path().string()));

  auto st = CheckRoot(dir.Sub("missing"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsNotExist(st.error()));
  EXPECT_EQ(st.error().Text(), "stat " + dir.Sub("missing") + ": No such file or directory");

  st = CheckRoot(dir.Sub("file"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "not a directory");
}

TEST(SkipLists, ExactNames) {
  for (auto n : {".git", "node_modules", "@eaDir", ".Trash", "$RECYCLE.BIN", "#recycle",
                 ".Trashes"}) {
    EXPECT_TRUE(SkipDir(n)) << n;
    EXPECT_FALSE(SkipFile(n)) << n;
  }
  for (auto n : {".DS_Store", "Thumbs.db", "desktop.ini"}) {
    EXPECT_TRUE(SkipFile(n)) << n;
    EXPECT_FALSE(SkipDir(n)) << n;
  }
  for (auto n : {"thumbs.db", "Node_modules", ".git2", "", "Desktop.ini"}) {
    EXPECT_FALSE(SkipDir(n)) << n;
    EXPECT_FALSE(SkipFile(n)) << n;
  }
}

TEST(DefaultWorkers, HalfTheProcessorsAtLeastOne) {
  const std::array<std::pair<int, int>, 6> cases{{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {9, 4}}};
  for (auto [cpus, want] : cases) EXPECT_EQ(defaultWorkersFor(cpus), want) << cpus;
  EXPECT_GE(DefaultWorkers(), 1);
}

TEST(ProgressLine, Format) {
  using std::chrono::milliseconds;
  EXPECT_EQ(progressLine("/r", 12, 1536, milliseconds(45200)),
            "scan /r: 12 files, 1.5 KiB hashed, 45s elapsed\n");
  EXPECT_EQ(progressLine("/r", 0, 0, milliseconds(0)), "scan /r: 0 files, 0 B hashed, 0s elapsed\n");
  EXPECT_EQ(progressLine("/r", 1, 1, milliseconds(125000)),
            "scan /r: 1 files, 1 B hashed, 2m5s elapsed\n");
  EXPECT_EQ(progressLine("/r", 1, 1, milliseconds(3602600)),
            "scan /r: 1 files, 1 B hashed, 1h0m3s elapsed\n");
}

}  // namespace
}  // namespace mirevo::scan
