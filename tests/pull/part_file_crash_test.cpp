// A download killed with SIGKILL leaves its part file behind; neither the scanner nor the
// watch engine may take it for content.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/fake_clock.h"
#include "devcloud/wanted.h"
#include "index/db.h"
#include "scan/scan.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"
#include "watch/engine.h"

extern char** environ;

namespace mirevo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PartFileLeftByKill, IsNeverIndexed) {
  devcloud::Wanted wanted;
  std::string error;
  const devcloud::Json item = wanted.Add(
      {{"items", devcloud::Json::array({{{"randomSize", 4 << 20}, {"seed", 1}, {"slow", true}}})}},
      &error)["items"][0];
  ASSERT_EQ(error, "");

  testing::TempDir tmp;
  const std::string root = tmp.Sub("root"), inbox = root + "/inbox";
  const std::string final_path = inbox + "/2024/01/0123abcd-a.jpg";
  const std::string part = final_path + ".part";
  const auto ctx = base::Context::Background();
  fs::create_directories(root);
  tmp.Write("root/kept.jpg", "hello");
  auto db = index::Open(ctx, tmp.Sub("data"));
  ASSERT_TRUE(db) << db.error().Text();
  auto root_id = (*db)->AddRoot(ctx, root, 0);
  ASSERT_TRUE(root_id);
  const index::Root rec{*root_id, root, 0};
  // As the pull pass does: the part file is journalled before the download starts.
  ASSERT_TRUE((*db)->AddPullPart(ctx, part, 1));

  const std::string url = item["url"], sha = item["sha256"], size = std::to_string(4 << 20);
  std::vector<char*> argv = {const_cast<char*>(MIREVO_DOWNLOAD_CHILD),
                             const_cast<char*>(url.c_str()),
                             const_cast<char*>(part.c_str()),
                             const_cast<char*>(final_path.c_str()),
                             const_cast<char*>(sha.c_str()),
                             const_cast<char*>(size.c_str()),
                             nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, MIREVO_DOWNLOAD_CHILD, nullptr, nullptr, argv.data(), environ), 0);
  testing::RunWithin(60s, "download child", [&] {
    // Half the body is on disk, the rest held back by the server: the download is mid-way.
    std::error_code ec;
    while (!fs::exists(part) || fs::file_size(part, ec) < (2u << 20)) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
  });
  ASSERT_TRUE(fs::exists(part));
  ASSERT_FALSE(fs::exists(final_path));

  auto liveRows = [&] {
    auto files = (*db)->FilesUnder(ctx, rec.ID, "");
    EXPECT_TRUE(files);
    std::vector<std::string> out;
    for (const auto& f : files.value_or(std::vector<index::File>{})) {
      if (!f.MissingSinceNs) out.push_back(f.RelPath);
    }
    return out;
  };
  const std::vector<std::string> only_kept = {"kept.jpg"};

  // The scanner, by the inbox rule and by the journal alone.
  base::RealClock clock;
  base::CaptureSink log;
  for (const std::string& configured : {inbox, std::string()}) {
    SCOPED_TRACE("inbox: " + configured);
    auto r =
        scan::Run(ctx, **db, rec,
                  scan::Options{.Quiet = true, .Clock = &clock, .Log = &log, .Inbox = configured});
    ASSERT_FALSE(r.Err) << r.Err->Text();
    EXPECT_EQ(liveRows(), only_kept);
  }

  // The watch engine: its first full scan, and events about the part file afterwards.
  base::FakeClock fake{base::RealClock().Now()};
  watch::Options o;
  o.Clock = &fake;
  o.Log = &log;
  o.Inbox = inbox;
  auto engine = watch::Engine::New(ctx, **db, {rec}, std::move(o));
  ASSERT_TRUE(engine) << engine.error().Text();
  watch::Delta d;
  ASSERT_TRUE((*engine)->Step(ctx, d));  // the first step scans the root in full
  (*engine)->Notify(watch::Event{part});
  for (int i = 0; i < 2; ++i) {
    fake.Advance(3s);
    ASSERT_TRUE((*engine)->Step(ctx, d));
  }
  EXPECT_EQ(liveRows(), only_kept);
  EXPECT_EQ((*engine)->Pending(), 0u);
}

}  // namespace
}  // namespace mirevo
