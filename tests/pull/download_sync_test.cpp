// Which folders a download syncs, seen by wrapping fsync at link time (-Wl,--wrap=fsync): a
// new name is durable only once the folder holding it is synced.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devcloud/wanted.h"
#include "pull/download.h"
#include "testing/hook_server.h"
#include "testing/temp_dir.h"

namespace {

// One fsync of a folder: its path and whether it held `watched_name` at that moment.
struct FolderSync {
  std::string path;
  bool held_watched = false;
};

std::mutex mu;
std::string watched_name;        // guarded by mu
std::vector<FolderSync> synced;  // guarded by mu
bool fail_watched_sync = false;  // guarded by mu: a folder holding watched_name fails with EIO

}  // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    std::lock_guard<std::mutex> l(mu);
    struct stat entry;
    synced.push_back({n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(),
                      !watched_name.empty() &&
                          ::fstatat(fd, watched_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0});
    if (fail_watched_sync && synced.back().held_watched) {
      errno = EIO;
      return -1;
    }
  }
  return __real_fsync(fd);
}

namespace mirevo::pull {
namespace {

namespace fs = std::filesystem;
using devcloud::Json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(DownloadSync, SyncsTheFolderAfterTheMoveAndEachFolderItMakes) {
  devcloud::Wanted wanted;
  std::string error;
  const Json item =
      wanted.Add(Json{{"items", Json::array({{{"content", "durable"}}})}}, &error)["items"][0];
  ASSERT_EQ(error, "");
  testing::TempDir dir;
  fs::create_directories(dir.Sub("inbox"));
  const std::string inbox = fs::canonical(dir.Sub("inbox")).string();
  const std::string final_path = inbox + "/2024/01/a.txt";
  {
    std::lock_guard<std::mutex> l(mu);
    watched_name = "a.txt";
    synced.clear();
  }
  const base::Status st =
      Download(base::Context::Background(), nullptr, item["url"], final_path + ".part", final_path,
               item["sha256"].get<std::string>(), item["size"].get<std::int64_t>());
  ASSERT_TRUE(st) << st.error().Text();
  std::lock_guard<std::mutex> l(mu);
  bool inbox_synced = false, year_synced = false, final_synced = false;
  for (const FolderSync& s : synced) {
    inbox_synced |= s.path == inbox;
    year_synced |= s.path == inbox + "/2024";
    final_synced |= s.path == inbox + "/2024/01" && s.held_watched;
  }
  EXPECT_TRUE(inbox_synced) << "the folder that received 2024";
  EXPECT_TRUE(year_synced) << "the folder that received 01";
  EXPECT_TRUE(final_synced) << "the final folder, after the move";
}

// Once the file is moved to its final name, it must be there, durably, or nowhere: a folder
// moved away while the body arrived, or one whose sync fails after the move, fails the
// download and takes the moved file back out, so nothing is left that the caller would
// neither record nor retry cleanly.
TEST(DownloadSync, AFileNotDurablyAtItsFinalPathIsTakenBackOut) {
  const std::string body = "late body";
  const std::string sha = "63f49eac4962f469be13d1408fbeecd82921ad20cf2c43b4c53cc75935364c9f";
  struct Case {
    std::string what;
    bool move_folder;
    bool fail_sync;
    std::string error;
  } cases[] = {
      {"folder moved", true, false, "/2024/01/a.txt: folder moved while downloading"},
      {"folder sync fails", false, true, "/2024/01: Input/output error"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    fs::create_directories(dir.Sub("root/inbox/2024/01"));
    const std::string root = fs::canonical(dir.Sub("root")).string();
    const std::string month = root + "/inbox/2024/01";
    const std::string final_path = month + "/a.txt";
    testing::HookServer server(body, [&] {
      if (c.move_folder) fs::rename(month, root + "/inbox/moved");
    });
    {
      std::lock_guard<std::mutex> l(mu);
      watched_name = "a.txt";
      fail_watched_sync = c.fail_sync;
    }
    const base::Status st =
        Download(base::Context::Background(), nullptr, server.Url(), final_path + ".part",
                 final_path, sha, static_cast<std::int64_t>(body.size()), root);
    {
      std::lock_guard<std::mutex> l(mu);
      fail_watched_sync = false;
    }
    EXPECT_FALSE(st) << c.what;
    if (!st) {
      EXPECT_THAT(st.error().Text(), HasSubstr(c.error)) << c.what;
    }
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_directory()) left.push_back(e.path().string());
    }
    EXPECT_THAT(left, IsEmpty()) << c.what;
  }
}

// Whatever bears the part name when the body is complete is not what was checked unless it is
// the very file created for it: content or a link put in its place never reaches the final
// name, and the download fails.
TEST(DownloadSync, APartFileSwappedWhileDownloadingIsNeverMovedIntoPlace) {
  const std::string body = "late body";
  const std::string sha = "63f49eac4962f469be13d1408fbeecd82921ad20cf2c43b4c53cc75935364c9f";
  struct Case {
    std::string what;
    bool link;
  } cases[] = {{"other content", false}, {"a link", true}};
  for (const Case& c : cases) {
    testing::TempDir dir;
    fs::create_directories(dir.Sub("root/inbox/2024/01"));
    const std::string root = fs::canonical(dir.Sub("root")).string();
    const std::string final_path = root + "/inbox/2024/01/a.txt";
    const std::string part_path = final_path + ".part";
    const std::string elsewhere = dir.Write("elsewhere", "NOT THE CHECKED CONTENT");
    testing::HookServer server(body, [&] {
      fs::remove(part_path);
      if (c.link) {
        fs::create_symlink(elsewhere, part_path);
      } else {
        fs::copy_file(elsewhere, part_path);
      }
    });
    const base::Status st = Download(base::Context::Background(), nullptr, server.Url(), part_path,
                                     final_path, sha, static_cast<std::int64_t>(body.size()), root);
    EXPECT_FALSE(st) << c.what;
    if (!st) {
      EXPECT_EQ(st.error().Text(), part_path + ": part file replaced while downloading") << c.what;
    }
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(final_path, ec))) << c.what;
    EXPECT_EQ(testing::ReadFile(elsewhere), "NOT THE CHECKED CONTENT") << c.what;
  }
}

}  // namespace
}  // namespace mirevo::pull
