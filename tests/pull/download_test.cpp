#include "pull/download.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "devcloud/wanted.h"
#include "pull/platform.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"

namespace mirevo::pull {
namespace {

namespace fs = std::filesystem;
using devcloud::Json;

// A wanted item served by the stand-in backend's download endpoint on loopback.
struct Served {
  std::string url, sha256;
  std::int64_t size = 0;
};

class DownloadTest : public ::testing::Test {
 protected:
  Served Serve(Json request) {
    std::string error;
    Json out = wanted_.Add(Json{{"items", Json::array({std::move(request)})}}, &error);
    EXPECT_EQ(error, "");
    const Json& item = out["items"][0];
    return {item["url"], item["sha256"], item["size"]};
  }
  base::Status Fetch(const Served& s, const base::Context& ctx = base::Context::Background()) {
    return Download(ctx, nullptr, s.url, part_, final_, s.sha256, s.size);
  }
  // Nothing of a failed download is left: no part file, no final file.
  void ExpectNoFiles() {
    EXPECT_FALSE(fs::exists(part_)) << part_;
    EXPECT_FALSE(fs::exists(final_)) << final_;
  }

  devcloud::Wanted wanted_;
  testing::TempDir dir_;
  std::string final_ = dir_.Sub("inbox/2024/01/0123abcd-a.jpg");
  std::string part_ = final_ + ".part";
};

TEST_F(DownloadTest, KeepsVerifiedFileUnderFinalName) {
  const Served s = Serve({{"randomSize", 3 * 1024 * 1024 + 7}, {"seed", 5}});
  ASSERT_TRUE(Fetch(s)) << Fetch(s).error().Text();
  EXPECT_FALSE(fs::exists(part_));
  ASSERT_TRUE(fs::is_regular_file(final_));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(final_)), s.size);
  EXPECT_EQ(testing::PermBits(final_) & 0600, 0600u);

  // An empty file is a valid download too.
  final_ = dir_.Sub("inbox/empty");
  part_ = final_ + ".part";
  const Served empty = Serve({{"content", ""}});
  ASSERT_TRUE(Fetch(empty));
  EXPECT_EQ(testing::ReadFile(final_), "");
}

// Every way the server's answer can be wrong ends with the typed error and no file at all.
TEST_F(DownloadTest, RejectsWrongAnswersAndRemovesPartFile) {
  const std::string body = "0123456789";
  struct Case {
    const char* what;
    Json request;
    int http = 0;
    std::int64_t got = -1;  // SizeMismatchError::Got expected
    bool at_least = false;
    bool hash = false;
    const char* text;
  } cases[] = {
      {"announced length differs",
       {{"dropBytes", 1}},
       0,
       9,
       false,
       false,
       "size mismatch: server announced 10 bytes, object has 9"},
      {"body shorter, no length",
       {{"dropBytes", 3}, {"noLength", true}},
       0,
       7,
       false,
       false,
       "size mismatch: server announced 10 bytes, object has 7"},
      {"body longer, no length",
       {{"appendBytes", "xyz"}, {"noLength", true}},
       0,
       11,
       true,
       false,
       "size mismatch: server announced 10 bytes, object has at least 11"},
      {"wrong content", {{"corrupt", true}}, 0, -1, false, true, "hash mismatch"},
      {"not found", {{"status", 404}}, 404, -1, false, false, "HTTP status 404"},
      {"link expired", {{"status", 410}}, 410, -1, false, false, "HTTP status 410"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.request["content"] = body;
    const Served s = Serve(c.request);
    auto r = Fetch(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    const auto* http = r.error().As<HTTPError>();
    EXPECT_EQ(http ? http->StatusCode : 0, c.http);
    const auto* size = r.error().As<SizeMismatchError>();
    EXPECT_EQ(size ? size->Got : -1, c.got);
    if (size) {
      EXPECT_EQ(size->Want, 10);
      EXPECT_EQ(size->AtLeast, c.at_least);
    }
    EXPECT_EQ(r.error().Is(ErrHashMismatch()), c.hash);
    ExpectNoFiles();
  }

  // The digest is compared as given: upper case never matches.
  Served s = Serve({{"content", body}});
  for (char& ch : s.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = Fetch(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHashMismatch()));
  ExpectNoFiles();
}

TEST_F(DownloadTest, NegativeSizeCreatesNothing) {
  auto r = Download(base::Context::Background(), nullptr, "http://127.0.0.1:1/x", part_, final_,
                    std::string(64, 'a'), -1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "negative expected size");
  EXPECT_FALSE(fs::exists(fs::path(final_).parent_path()));
}

TEST_F(DownloadTest, NeverTouchesOtherFiles) {
  const Served s = Serve({{"content", "new content"}});
  // A part file that is already there belongs to someone else: left as it is.
  dir_.Write("inbox/2024/01/0123abcd-a.jpg.part", "theirs");
  auto r = Fetch(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EEXIST) << r.error().Text();
  EXPECT_EQ(testing::ReadFile(part_), "theirs");
  fs::remove(part_);

  // So is a file at the final path.
  dir_.Write("inbox/2024/01/0123abcd-a.jpg", "old");
  r = Fetch(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "final path already exists: " + final_);
  EXPECT_EQ(testing::ReadFile(final_), "old");
  EXPECT_FALSE(fs::exists(part_));

  // A link at the final path counts as occupied, even when it points nowhere.
  fs::remove(final_);
  fs::create_symlink(dir_.Sub("nowhere"), final_);
  r = Fetch(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "final path already exists: " + final_);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(final_)));
}

// Below the folder given as `inside`, no link is followed: a folder linked elsewhere makes the
// download fail with nothing written anywhere.
TEST_F(DownloadTest, NeverFollowsALinkBelowInside) {
  const Served s = Serve({{"content", "payload"}});
  const std::string inbox = dir_.Sub("inbox");
  const std::string outside = dir_.Sub("outside");
  fs::create_directories(outside + "/01");
  fs::create_directories(inbox);
  for (const char* link : {"2024", "2024/01"}) {
    SCOPED_TRACE(link);
    fs::remove_all(inbox + "/2024");
    if (std::string_view(link) == "2024/01") fs::create_directories(inbox + "/2024");
    const std::string target = std::string_view(link) == "2024" ? outside : outside + "/01";
    fs::create_directory_symlink(target, inbox + "/" + link);
    auto r = Download(base::Context::Background(), nullptr, s.url, part_, final_, s.sha256, s.size,
                      inbox);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr(inbox + "/" + link)) << r.error().Text();
    EXPECT_TRUE(fs::is_empty(outside + "/01")) << "nothing lands behind the link";
  }

  // The same folders without a link are used as usual.
  fs::remove_all(inbox + "/2024");
  ASSERT_TRUE(Download(base::Context::Background(), nullptr, s.url, part_, final_, s.sha256, s.size,
                       inbox));
  EXPECT_EQ(testing::ReadFile(final_), "payload");

  // A final path outside `inside`, or a part file elsewhere, is refused before anything.
  auto r = Download(base::Context::Background(), nullptr, s.url, outside + "/x.part",
                    outside + "/x", s.sha256, s.size, inbox);
  ASSERT_FALSE(r);
  r = Download(base::Context::Background(), nullptr, s.url, outside + "/x.part", inbox + "/x",
               s.sha256, s.size, inbox);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_empty(outside + "/01"));
  EXPECT_FALSE(fs::exists(outside + "/x.part"));
}

// Folders are made 0755 and the file 0644 even where the umask would allow more.
TEST_F(DownloadTest, ModesIgnoreAnOpenUmask) {
  const Served s = Serve({{"content", "x"}});
  const mode_t old = ::umask(0);
  const base::Status st = Fetch(s);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::PermBits(final_), 0644u);
  for (const char* folder : {"inbox", "inbox/2024", "inbox/2024/01"}) {
    EXPECT_EQ(testing::PermBits(dir_.Sub(folder)), 0755u) << folder;
  }
}

// A file that appears at the final path after the check is not replaced by the move.
// While alive, this process has no free descriptor: its limit is lowered and the rest taken.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(any, 0);
    taken_.push_back(any);
    for (int fd; (fd = ::dup(any)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~NoFreeDescriptors() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST(HeldFolderContent, RunningShortOfDescriptorsFailsInsteadOfMissingTheFile) {
  testing::TempDir tmp;
  tmp.Write("root/inbox/a.txt", "hello");
  const std::string root = *base::EvalSymlinks(tmp.Sub("root"));
  auto held = HeldFolder::Open(root, root + "/inbox");
  ASSERT_TRUE(held) << held.error().Text();
  const auto ctx = base::Context::Background();
  const std::string sha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  // Nothing there is simply not the file. (This also runs the error path once while
  // descriptors are free, which the undefined-behaviour checker needs the first time.)
  auto absent = held->FileWithSHA256(ctx, "absent.txt", sha);
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_FALSE(*absent);
  std::optional<base::Result<std::optional<FileInfo>>> short_of;
  {
    NoFreeDescriptors none;
    short_of = held->FileWithSHA256(ctx, "a.txt", sha);
  }
  ASSERT_FALSE(*short_of);
  EXPECT_EQ(short_of->error().Errno(), EMFILE) << short_of->error().Text();

  auto same = held->FileWithSHA256(ctx, "a.txt", sha);
  ASSERT_TRUE(same) << same.error().Text();
  ASSERT_TRUE(*same);
  EXPECT_EQ((*same)->size, 5);
  auto other = held->FileWithSHA256(ctx, "a.txt", std::string(64, '0'));
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_FALSE(*other);
}

TEST(RenameNoReplace, RefusesAFileCreatedMeanwhile) {
  testing::TempDir dir;
  const std::string from = dir.Write("a.part", "downloaded");
  const std::string to = dir.Write("a", "created meanwhile");
  auto folder = openFolder(dir.path().string(), {}, FollowLinks::no);
  ASSERT_TRUE(folder) << folder.error().Text();
  auto r = renameNoReplace(*folder, "a.part", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EEXIST);
  EXPECT_EQ(testing::ReadFile(to), "created meanwhile");
  EXPECT_EQ(testing::ReadFile(from), "downloaded");

  ASSERT_TRUE(renameNoReplace(*folder, "a.part", "b"));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(testing::ReadFile(dir.Sub("b")), "downloaded");
}

// A body that stops arriving is abandoned as soon as the context ends.
TEST_F(DownloadTest, CancelledSlowBodyRemovesPartFile) {
  const Served s = Serve({{"randomSize", 4 * 1024 * 1024}, {"slow", true}});
  auto scope = base::WithCancel(base::Context::Background());
  const base::Context& ctx = scope.first;
  testing::RunWithin(std::chrono::seconds(60), "cancelled download", [&] {
    std::thread canceller([&] {
      // Half the body reaches the part file, then the server holds the rest back.
      while (!fs::exists(part_) || fs::file_size(part_) < 2 * 1024 * 1024) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      scope.second();
    });
    auto r = Fetch(s, ctx);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "context canceled");
  });
  ExpectNoFiles();
}

}  // namespace
}  // namespace mirevo::pull
