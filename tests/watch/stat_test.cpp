// How the engine examines paths below a root: never through a link, never into a kernel file
// system, and (on systems whose names ignore letter case) only under the name on disk.

#include "watch/stat.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#endif

#include "testing/temp_dir.h"

namespace mirevo::watch {
namespace {

using ::testing::ElementsAre;

// Relative names are split at forward slashes while the on-disk path may use either separator, so
// elements are compared, not raw text. "a/b.jpg" has two elements; an on-disk path of just "b.jpg"
// is too short to match it.
TEST(SameNameOnDiskTest, ComparesEveryElementBelowTheRootExactly) {
  struct Case {
    std::string rel, on_disk;
    bool same;
  };
  const std::vector<Case> cases = {
      {"foo.txt", "\\\\?\\C:\\Users\\ana\\Pictures\\foo.txt", true},
      // After a case-only rename Foo.txt -> foo.txt, the old name still opens the file.
      {"Foo.txt", "\\\\?\\C:\\Users\\ana\\Pictures\\foo.txt", false},
      {"Album/foo.txt", "\\\\?\\C:\\Users\\ana\\Pictures\\album\\foo.txt", false},
      {"album/foo.txt", "\\\\?\\C:\\Users\\ana\\Pictures\\album\\foo.txt", true},
      // The root's own spelling is not ours to judge.
      {"a/b.jpg", "\\\\?\\c:\\USERS\\ANA\\pictures\\a\\b.jpg", true},
      {"a/b.jpg", "/home/ana/Pictures/a/b.jpg", true},
      {"a/b.jpg", "b.jpg", false},
      {"b.jpg", "\\\\?\\C:\\x\\b.jpg\\", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameNameOnDisk(c.rel, c.on_disk), c.same) << c.rel << " vs " << c.on_disk;
  }
}

#ifndef _WIN32

namespace fs = std::filesystem;

// root_ sits one level below the temporary folder, so a test can place content beside the root as
// well as in it.
class StatBelowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Sub("root");
    fs::create_directories(root_);
  }
  // Separates an error from absence: an error fails the test, while an empty optional just returns
  // false. EXPECT_FALSE(there(...)) therefore demands a clean "not there". The message is built
  // only on failure, so error() is not called on a success.
  bool there(std::string_view rel) {
    auto st = statBelow(root_, rel);
    EXPECT_TRUE(st) << rel << ": " << st.error().Text();
    return st && *st;
  }
  // The filter accepts everything, so whatever is absent from the result was left out by
  // walkFilesBelow itself.
  std::vector<std::string> walk(const std::string& rel = "") {
    std::vector<std::string> out;
    walkFilesBelow(
        root_, rel, [](const std::string&, std::string_view) { return true; },
        [&](std::string f) { out.push_back(std::move(f)); });
    return out;
  }

  testing::TempDir tmp_;
  std::string root_;
};

TEST_F(StatBelowTest, NeverThroughALinkBelowTheRoot) {
  tmp_.Write("root/real/a.jpg", "alpha");
  tmp_.Write("outside/b.jpg", "hello");
  // The relative target resolves to root/real, so this link stays inside the root and must be
  // refused all the same.
  fs::create_directory_symlink("real", root_ + "/alias");
  fs::create_directory_symlink(tmp_.Sub("outside"), root_ + "/out");
  fs::create_symlink("real/a.jpg", root_ + "/link.jpg");
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);

  EXPECT_TRUE(there("real/a.jpg"));
  EXPECT_FALSE(there("alias/a.jpg"));
  EXPECT_FALSE(there("out/b.jpg"));
  // A regular file used as a directory counts as absence, not as an error.
  EXPECT_FALSE(there("real/a.jpg/x"));
  EXPECT_FALSE(there("missing/a.jpg"));
  // A link as the last element is reported as itself: present, but neither a file nor a directory.
  auto link = statBelow(root_, "link.jpg");
  ASSERT_TRUE(link && *link);
  EXPECT_FALSE((*link)->regular || (*link)->dir);
  auto pipe = statBelow(root_, "pipe");
  ASSERT_TRUE(pipe && *pipe);
  EXPECT_FALSE((*pipe)->regular);
  EXPECT_THAT(walk(), ElementsAre("real/a.jpg"));
  EXPECT_THAT(walk("alias"), ::testing::IsEmpty());
}

TEST_F(StatBelowTest, KernelFileSystemsAreNotContent) {
  tmp_.Write("root/a.jpg", "alpha");
  fs::create_directories(root_ + "/proc");
  // Mounting needs privileges the test run may lack, so a refusal skips the test.
  if (::mount("proc", (root_ + "/proc").c_str(), "proc", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount proc here (" << ::strerror(errno) << "); mounting needs root";
  }
  EXPECT_FALSE(there("proc"));
  EXPECT_FALSE(there("proc/self/status"));
  EXPECT_FALSE(there("proc/1/pagemap"));
  EXPECT_THAT(walk(), ElementsAre("a.jpg"));
  EXPECT_THAT(walk("proc"), ::testing::IsEmpty());
  // MNT_DETACH detaches the mount even while it is busy. The checks above are non-fatal, so this
  // line is reached after a failed one too.
  ASSERT_EQ(::umount2((root_ + "/proc").c_str(), MNT_DETACH), 0);
}

#endif

}  // namespace
}  // namespace mirevo::watch
