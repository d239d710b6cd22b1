// The stored state seen from the command line: errors that name the file they concern.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/runner.h"

namespace mirevo::e2e {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Runs the program with `dir` mounted read-only in a private mount namespace (unshare), as when
// the data directory is on a read-only file system. Empty when this machine does not allow it.
std::vector<std::string> readOnlyWrapper(const std::string& dir) {
  if (!fs::exists("/usr/bin/unshare")) return {};
  const std::string probe =
      "/usr/bin/unshare -rm /bin/sh -c 'mount --bind \"$0\" \"$0\" && "
      "mount -o remount,bind,ro \"$0\"' '" +
      dir + "' >/dev/null 2>&1";
  const int rc = std::system(probe.c_str());
  if (rc != 0 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return {};
  return {"/usr/bin/unshare",
          "-rm",
          "/bin/sh",
          "-c",
          "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
          dir};
}

TEST(ReadOnlyDataDir, ScanAndEstimateNameTheIndexFile) {
  Runner r;
  ASSERT_EQ(r.Run({"init"}).exit_code, 0);
  fs::create_directories(r.Home() + "/photos");
  ASSERT_EQ(r.Run({"roots", "add", r.Home() + "/photos"}).exit_code, 0);
  ASSERT_EQ(r.Run({"scan"}).exit_code, 0);

  auto wrapper = readOnlyWrapper(r.DataDir());
  if (wrapper.empty())
    GTEST_SKIP() << "cannot mount a read-only bind mount here (unshare -rm refused)";
  r.SetWrapper(wrapper);
  for (const char* command : {"scan", "estimate"}) {
    auto res = r.Run({command});
    EXPECT_EQ(res.exit_code, 1) << command << ": " << res.err;
    EXPECT_THAT(res.err, HasSubstr(r.DataDir() + "/index.db")) << command;
    EXPECT_THAT(res.err, HasSubstr("unable to open database file")) << command;
  }
}

}  // namespace
}  // namespace mirevo::e2e
