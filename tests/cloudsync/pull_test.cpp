// The pull pass against the stand-in backend and its download endpoint on 127.0.0.1, with a
// real index and real files.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/fake_clock.h"
#include "base/paths.h"
#include "cloudsync/internal.h"
#include "cloudsync/linked_runner.h"
#include "cloudsync/syncer.h"
#include "devcloud/server.h"
#include "devcloud/wanted.h"
#include "index/db.h"
#include "scan/scan.h"
#ifndef _WIN32
#include "testing/hook_server.h"  // a POSIX test server
#endif
#include "testing/temp_dir.h"
#include "testing/threads.h"

namespace mirevo::cloudsync {
namespace {

namespace fs = std::filesystem;
using base::Status;
using devcloud::Json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// Calls `fn` for each line; for a test that acts when the pass reaches a point.
class HookSink final : public base::LogSink {
 public:
  explicit HookSink(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void Line(std::string_view text) override {
    lines.Line(text);
    fn_(text);
  }
  base::CaptureSink lines;

 private:
  std::function<void(std::string_view)> fn_;
};

// How far this process has read into `path` through any descriptor it holds open; 0 when it
// holds none.
std::int64_t ReadPosition(const std::string& path) {
  std::int64_t best = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    std::int64_t pos = 0;
    if (info >> key >> pos && key == "pos:") best = std::max(best, pos);
  }
  return best;
}

class PullTest : public LinkedRunnerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Link("ws-pull"));
    fs::create_directories(tmp_.Sub("root/inbox"));
    root_path_ = *base::EvalSymlinks(tmp_.Sub("root"));
    inbox_ = root_path_ + "/inbox";
    auto root = db_->AddRoot(ctx_, root_path_, 1);
    ASSERT_TRUE(root);
    root_ = *root;
    syncer_.Inbox = inbox_;
    // The fake clock reads 2024-01-02: files without a capture time go to 2024/01.
    // The tests' files are small: any real disk has room for them beside a small reserve.
    syncer_.PullReserve = 1;
  }

  devcloud::Wanted& wanted() { return backend().wanted(); }

  // Lists items on the backend; returns them as listed (with "sha256", "size", "url").
  std::vector<Json> Want(std::vector<Json> items) {
    std::string error;
    Json out = wanted().Add(Json{{"items", Json(std::move(items))}}, &error);
    EXPECT_EQ(error, "");
    return out["items"].get<std::vector<Json>>();
  }
  Json Want1(Json item) { return Want({std::move(item)}).at(0); }

  // Where a listed item without a capture time lands, relative to the inbox.
  static std::string Landed(const Json& item, const std::string& name) {
    return "2024/01/" + item["sha256"].get<std::string>().substr(0, 8) + "-" + name;
  }

  // Every regular file below the inbox, relative to it.
  std::vector<std::string> InboxFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(inbox_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), inbox_).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The eight pull_ values as stored, pull_last_ns left out.
  std::vector<std::int64_t> PullState() {
    std::vector<std::int64_t> out;
    for (auto key : {index::kStatePullLastDownloaded, index::kStatePullLastHashMismatch,
                     index::kStatePullLastSizeMismatch, index::kStatePullLastFailed,
                     index::kStatePullRemaining, index::kStatePullLastComplete,
                     index::kStatePullLastDiskFull}) {
      out.push_back(db_->StateInt(ctx_, key).value_or(-1));
    }
    return out;
  }

  // A live row for `sha256` at `rel` in the root.
  void AddLive(const std::string& rel, const std::string& sha256, std::int64_t size) {
    Status st = db_->tx(ctx_, [&](index::Tx& tx) -> Status {
      index::File f;
      f.RootID = root_;
      f.RelPath = rel;
      f.Size = size;
      f.SHA256 = sha256;
      f.Kind = "other";
      f.FirstSeenNs = f.LastSeenNs = 1;
      return tx.ApplySeenTx(ctx_, f);
    });
    ASSERT_TRUE(st) << st.error().Text();
  }

  std::string root_path_, inbox_;
  std::int64_t root_ = 0;
};

TEST_F(PullTest, DownloadsEveryPageIntoDatedFoldersRecordsAndAnnounces) {
  const Json photo = Want1({{"name", "photo.JPG"}, {"content", "jpeg bytes"}});
  const Json dated = Want1(
      {{"name", "a/b\\c:d.txt"}, {"content", "text"}, {"capturedAt", "2023-12-31T23:30:00-03:00"}});
  std::vector<Json> more;
  for (int i = 0; i < 100; ++i)
    more.push_back({{"name", fmt::format("f{:03}.bin", i)}, {"content", fmt::format("f{}", i)}});
  const std::vector<Json> rest = Want(more);

  PullSummary sum;
  const Status st = syncer_.Pull(ctx_, sum);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(sum.Listed, 102);
  EXPECT_EQ(sum.Downloaded, 102);
  EXPECT_EQ(sum.AlreadyLocal, 0);
  EXPECT_EQ(sum.Remaining, 0);
  EXPECT_TRUE(sum.Complete);
  EXPECT_FALSE(sum.DiskFull);
  std::int64_t bytes = 0;
  for (const Json& j : rest) bytes += j["size"].get<std::int64_t>();
  EXPECT_EQ(sum.Bytes, bytes + 10 + 4);
  // One announce per page that placed files; nothing was pending before.
  EXPECT_EQ(sum.Announce, (AnnounceSummary{102, 0, 2, std::nullopt}));

  const std::string photo_rel = Landed(photo, "photo.JPG");
  const std::string dated_rel =
      "2024/01/" + dated["sha256"].get<std::string>().substr(0, 8) + "-c_d.txt";
  EXPECT_EQ(testing::ReadFile(inbox_ + "/" + photo_rel), "jpeg bytes");
  EXPECT_EQ(testing::ReadFile(inbox_ + "/" + dated_rel), "text");
  EXPECT_EQ(InboxFiles().size(), 102u) << "no part file is left";

  auto row = db_->GetFile(ctx_, root_, "inbox/" + photo_rel);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->MissingSinceNs);
  EXPECT_EQ((*row)->SHA256, photo["sha256"]);
  EXPECT_EQ((*row)->Size, 10);
  EXPECT_EQ((*row)->Kind, "image");
  EXPECT_EQ((*row)->LastSeenNs, unixNanos(clock_.Now()));

  std::set<std::string> all{photo["sha256"], dated["sha256"]};
  for (const Json& j : rest) all.insert(j["sha256"].get<std::string>());
  EXPECT_EQ(Held(), all);
  EXPECT_EQ(db_->AnnouncedCount(ctx_), 102);
  EXPECT_THAT(progress_.Lines(), Contains("pull: downloaded " + photo_rel + " (10 B)"));
  EXPECT_THAT(*db_->PullParts(ctx_), IsEmpty());
  EXPECT_EQ(PullState(), (std::vector<std::int64_t>{102, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(db_->StateInt(ctx_, index::kStatePullLastNs), unixNanos(clock_.Now()));

  // The next pass finds everything live: confirmed, nothing fetched again.
  const std::int64_t requests = wanted().Requests();
  progress_.Clear();
  ASSERT_TRUE(syncer_.Pull(ctx_, sum));
  EXPECT_EQ(sum.AlreadyLocal, 102);
  EXPECT_EQ(sum.Downloaded, 0);
  EXPECT_EQ(wanted().Requests(), requests);
  EXPECT_THAT(progress_.Lines(),
              Contains("pull: already local " + photo["sha256"].get<std::string>().substr(0, 8) +
                       " photo.JPG"));
}

// Every way an item can go wrong is counted, said once, and leaves nothing behind; the pass
// goes on and still walks the whole list.
TEST_F(PullTest, ProblemsAreCountedAndLeaveNoFile) {
  // Ten bytes each, all different: one digest is fetched once a page.
  const auto body = [](char c) { return std::string(1, c) + "123456789"; };
  const Json hash = Want1({{"name", "hash.bin"}, {"content", body('h')}, {"corrupt", true}});
  const Json longer = Want1(
      {{"name", "long.bin"}, {"content", body('l')}, {"appendBytes", "x"}, {"noLength", true}});
  const Json shorter =
      Want1({{"name", "short.bin"}, {"content", body('s')}, {"dropBytes", 3}, {"noLength", true}});
  const Json announced = Want1({{"name", "len.bin"}, {"content", body('a')}, {"size", 12}});
  const Json gone = Want1({{"name", "gone.bin"}, {"content", body('g')}, {"status", 410}});
  const Json refused =
      Want1({{"name", "refused.bin"}, {"content", body('r')}, {"url", "http://127.0.0.1:1/x"}});
  const std::string good_sha(64, 'a');
  Want({{{"name", "upper"}, {"content", "u"}, {"sha256", std::string(64, 'A')}},
        {{"name", "negative"}, {"content", "n"}, {"sha256", good_sha}, {"size", -1}},
        {{"name", "ftp"}, {"content", "f"}, {"url", "ftp://127.0.0.1/x"}},
        {{"name", "no host"}, {"content", "h"}, {"url", "http:///x"}},
        {{"name", "line\nbreak"}, {"content", "l"}, {"url", "https://"}}});

  PullSummary sum;
  const Status st = syncer_.Pull(ctx_, sum);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(sum.Listed, 11);
  EXPECT_EQ(sum.HashMismatch, 1);
  EXPECT_EQ(sum.SizeMismatch, 3);
  EXPECT_EQ(sum.Failed, 7);
  EXPECT_EQ(sum.Remaining, 11);
  EXPECT_EQ(sum.Downloaded, 0);
  EXPECT_TRUE(sum.Complete);
  EXPECT_EQ(sum.Announce.Batches, 0) << "nothing placed, nothing announced";
  EXPECT_THAT(InboxFiles(), IsEmpty());
  EXPECT_THAT(*db_->PullParts(ctx_), IsEmpty());
  EXPECT_EQ(PullState(), (std::vector<std::int64_t>{0, 1, 3, 7, 11, 1, 0}));

  const auto sha = [](const Json& j) { return j["sha256"].get<std::string>().substr(0, 8); };
  const std::vector<::testing::Matcher<std::string>> lines = {
      "pull: " + sha(hash) + " hash.bin: hash mismatch — partial download removed, not announced",
      "pull: " + sha(longer) +
          " long.bin: size mismatch — server announced 10 B (10 bytes), object has at least 11 B "
          "(11 bytes); partial download removed, not announced",
      "pull: " + sha(shorter) +
          " short.bin: size mismatch — server announced 10 B (10 bytes), object has 7 B (7 "
          "bytes); partial download removed, not announced",
      "pull: " + sha(announced) +
          " len.bin: size mismatch — server announced 12 B (12 bytes), object has 10 B (10 "
          "bytes); partial download removed, not announced",
      "pull: " + sha(gone) + " gone.bin: HTTP 410 (link expired?) — will retry next pass",
      ::testing::AllOf(::testing::StartsWith("pull: " + sha(refused) + " refused.bin: curl: "),
                       ::testing::EndsWith(" — will retry next pass")),
      "pull: invalid wanted item \"upper\"",
      "pull: invalid wanted item \"negative\"",
      "pull: invalid wanted item \"ftp\"",
      "pull: invalid wanted item \"no host\"",
      "pull: invalid wanted item \"line\\nbreak\"",
  };
  EXPECT_THAT(progress_.Lines(), UnorderedElementsAreArray(lines));
}

TEST_F(PullTest, ConfirmsLiveContentAdoptsPresentFilesAndNumbersTakenNames) {
  // Content live elsewhere in the index, announced long ago.
  const Json live = Want1({{"name", "live.jpg"}, {"content", "already here"}});
  AddLive("elsewhere/live copy.jpg", live["sha256"], 12);
  ASSERT_TRUE(db_->MarkAnnounced(
      ctx_, std::vector<index::AnnounceCandidate>{{live["sha256"], 12, "other", "elsewhere/x"}},
      1));
  // The right content already at the destination, never indexed.
  const Json present = Want1({{"name", "present.txt"}, {"content", "present"}});
  tmp_.Write("root/inbox/" + Landed(present, "present.txt"), "present");
  // The name taken by other content, and the first numbered name by a part file.
  const Json taken = Want1({{"name", "pack.tar.gz"}, {"content", "new pack"}});
  const std::string stem = "root/inbox/2024/01/" + taken["sha256"].get<std::string>().substr(0, 8);
  tmp_.Write(stem + "-pack.tar.gz", "other pack");
  tmp_.Write(stem + "-pack.tar-1.gz.part", "half");
  // One digest listed twice on a page (under two names): fetched once, the second confirmed
  // once the first is recorded.
  const std::vector<Json> twins = Want(
      {{{"name", "twin.txt"}, {"content", "twin"}}, {{"name", "copy.txt"}, {"content", "twin"}}});

  PullSummary sum;
  const Status st = syncer_.Pull(ctx_, sum);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(sum.Listed, 5);
  EXPECT_EQ(sum.AlreadyLocal, 3);
  EXPECT_EQ(sum.Downloaded, 2);
  EXPECT_EQ(sum.Remaining, 0);
  EXPECT_EQ(wanted().Requests(), 2) << "neither live, present nor repeated content is fetched";
  EXPECT_THAT(progress_.Lines(),
              Contains("pull: already local " + twins[1]["sha256"].get<std::string>().substr(0, 8) +
                       " copy.txt"));

  EXPECT_THAT(InboxFiles(), UnorderedElementsAreArray(
                                {Landed(taken, "pack.tar-1.gz.part"),
                                 Landed(taken, "pack.tar-2.gz"), Landed(taken, "pack.tar.gz"),
                                 Landed(present, "present.txt"), Landed(twins[0], "twin.txt")}));
  EXPECT_EQ(testing::ReadFile(inbox_ + "/" + Landed(taken, "pack.tar-2.gz")), "new pack");
  EXPECT_EQ(testing::ReadFile(inbox_ + "/" + Landed(taken, "pack.tar.gz")), "other pack");

  auto adopted = db_->GetFile(ctx_, root_, "inbox/" + Landed(present, "present.txt"));
  ASSERT_TRUE(adopted && *adopted) << "the adopted file is recorded";
  EXPECT_EQ((*adopted)->SHA256, present["sha256"]);
  EXPECT_EQ((*adopted)->Kind, "document");
  // The live content was requeued and announced again by the page's announce, with the rest.
  EXPECT_EQ(sum.Announce.Added, 4);
  EXPECT_TRUE(Held().contains(live["sha256"]));
  EXPECT_TRUE(Held().contains(present["sha256"]));
}

// With 10 GiB free, a 1 GiB reserve and two 4 GiB downloads running, a 2 GiB item stops
// downloads for the pass; later items are listed and remain. Cancelling then (Ctrl+C) abandons
// the running downloads and still stores the pull state.
TEST_F(PullTest, DiskReserveCountsBytesInFlightAndCancelStoresState) {
  syncer_.PullReserve = 0;      // the default: 1 GiB
  syncer_.PullConcurrency = 0;  // the default: 3, so the third item gets a slot
  std::vector<std::string> probed;
  syncer_.FreeSpace = [&](const std::string& path) -> base::Result<std::int64_t> {
    probed.push_back(path);
    return 10 * kGiB;
  };
  auto [ctx, cancel] = base::WithCancel(ctx_);
  HookSink hook([&, cancel = cancel](std::string_view line) {
    if (line.starts_with("pull: stopped: ")) cancel();
  });
  syncer_.Progress = &hook;
  // The month's folder exists from the start, so every check measures it (the first download
  // would otherwise make it at a moment of its own).
  fs::create_directories(inbox_ + "/2024/01");
  // Two that never finish: half the body, then nothing.
  const std::vector<Json> big = Want({
      {{"name", "big1.mov"},
       {"content", "01234567"},
       {"size", 4 * kGiB},
       {"slow", true},
       {"noLength", true}},
      {{"name", "big2.mov"},
       {"content", "abcdefgh"},
       {"size", 4 * kGiB},
       {"slow", true},
       {"noLength", true}},
  });
  const Json third = Want1({{"name", "third.mov"}, {"content", "3"}, {"size", 2 * kGiB}});
  Want({{{"name", "small.txt"}, {"content", "s"}}});

  PullSummary sum;
  const Status st = syncer_.Pull(ctx, sum);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
  ASSERT_TRUE(sum.DiskFull);
  EXPECT_EQ(sum.DiskFull->SHA256, third["sha256"]);
  EXPECT_EQ(sum.DiskFull->Name, "third.mov");
  EXPECT_EQ(sum.DiskFull->Need, 2 * kGiB);
  EXPECT_EQ(sum.DiskFull->Free, 10 * kGiB);
  EXPECT_EQ(sum.DiskFull->Reserve, kGiB);
  EXPECT_EQ(sum.DiskFull->Path, inbox_ + "/2024/01");
  EXPECT_EQ(probed, std::vector<std::string>(3, inbox_ + "/2024/01"));
  EXPECT_THAT(hook.lines.Lines(),
              Contains(fmt::format("pull: stopped: third.mov needs 2.0 GiB but only 10.0 GiB is "
                                   "free on {}/2024/01 (keeping 1.0 GiB free); free space or move "
                                   "the inbox to a larger disk",
                                   inbox_)));
  EXPECT_FALSE(sum.Complete);
  EXPECT_EQ(sum.Downloaded, 0);
  EXPECT_EQ(sum.Listed, 4) << "the item after the stop is still listed";
  EXPECT_EQ(sum.Remaining, 4);
  EXPECT_THAT(InboxFiles(), IsEmpty()) << "abandoned downloads remove their part files";
  EXPECT_THAT(*db_->PullParts(ctx_), IsEmpty());
  EXPECT_EQ(PullState(), (std::vector<std::int64_t>{0, 0, 0, 0, 4, 0, 1}));
}

// Part files named in the journal (a crash's leftovers) go before the list is asked for, and
// every way out after the index check stores the pull state.
TEST_F(PullTest, CrashLeftoversGoFirstAndEarlyFailuresStoreState) {
  const std::string part = tmp_.Write("root/inbox/2024/01/deadbeef-x.jpg.part", "half");
  const std::string gone = inbox_ + "/2024/01/already-gone.part";
  ASSERT_TRUE(db_->AddPullPart(ctx_, part, 1));
  ASSERT_TRUE(db_->AddPullPart(ctx_, gone, 2));
  ASSERT_TRUE(db_->SetStateInt(ctx_, index::kStatePullLastComplete, 1));
  devcloud::Rule rule;
  rule.plugin = "runner";
  rule.action = "wanted";
  rule.error = "internal";
  backend().AddRule(rule);

  PullSummary sum;
  Status st = syncer_.Pull(ctx_, sum);
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_THAT(*db_->PullParts(ctx_), IsEmpty());
  EXPECT_EQ(PullState(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0}));

  fs::create_directories(tmp_.Sub("beside"));
  const std::string beside = *base::EvalSymlinks(tmp_.Sub("beside"));
  struct Case {
    std::string inbox;
    bool session;
    std::string text;
  } cases[] = {
      {"", true, "pull requires a configured inbox"},
      {inbox_, false, "pull requires a cloud session"},
      {beside, true,
       "inbox " + beside +
           " is not inside any root; run `mirevo-runner config inbox <path>` again"},
      {root_path_ + "/missing", true,
       "inbox " + root_path_ +
           "/missing is not inside any root; run `mirevo-runner config inbox <path>` again"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->SetStateInt(ctx_, index::kStatePullLastComplete, 1));
    Syncer s = syncer_;
    s.Inbox = c.inbox;
    if (!c.session) s.Session = nullptr;
    st = s.Pull(ctx_, sum);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_EQ(PullState(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0})) << c.text;
  }
  Syncer none = syncer_;
  none.DB = nullptr;
  st = none.Pull(ctx_, sum);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "pull requires an index");

  // An inbox that is a root itself is inside it.
  syncer_.Inbox = root_path_;
  EXPECT_TRUE(syncer_.Pull(ctx_, sum));
  EXPECT_TRUE(sum.Complete);
}

// A journal entry written while the root was reached through a link (the library moved to a
// larger disk, a link left at its old place) still names our part file: it goes. Below the
// root, a link on its way is still not followed.
TEST_F(PullTest, CrashLeftoversNamedThroughALinkToTheRootGo) {
  const std::string link = tmp_.path().string() + "/old-place";
  fs::create_directory_symlink(root_path_, link);
  const std::string part = tmp_.Write("root/inbox/2024/05/x.mov.part", "half");
  fs::create_directories(tmp_.Sub("outside/05"));
  fs::create_directory_symlink(tmp_.Sub("outside"), inbox_ + "/2021");
  const std::string decoy = tmp_.Write("outside/05/decoy.part", "not ours");
  ASSERT_TRUE(db_->AddPullPart(ctx_, link + "/inbox/2024/05/x.mov.part", 1));
  ASSERT_TRUE(db_->AddPullPart(ctx_, link + "/inbox/2021/05/decoy.part", 2));

  PullSummary sum;
  const Status st = syncer_.Pull(ctx_, sum);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(decoy));
  EXPECT_THAT(*db_->PullParts(ctx_), IsEmpty());
}

TEST_F(PullTest, PausedAnnounceEndsThePassWithoutComplete) {
  // Paused at the start: nothing is listed or fetched.
  Want({{{"name", "a.txt"}, {"content", "a"}}});
  AddLive("gone.txt", std::string(64, 'e'), 1);
  ASSERT_TRUE(db_->MarkAnnounced(
      ctx_, std::vector<index::AnnounceCandidate>{{std::string(64, 'f'), 1, "other", "x"}}, 1));
  devcloud::Rule rule;
  rule.plugin = "runner";
  rule.action = "announce";
  rule.merge = Json{{"paused", true}, {"pending", 9}, {"threshold", 5}};
  backend().AddRule(rule);
  PullSummary sum;
  ASSERT_TRUE(syncer_.Pull(ctx_, sum));
  EXPECT_EQ(sum.Announce.Paused, (Paused{9, 5}));
  EXPECT_EQ(sum.Listed, 0);
  EXPECT_FALSE(sum.Complete);
  EXPECT_EQ(wanted().Requests(), 0);
  EXPECT_EQ(db_->StateInt(ctx_, index::kStatePullLastComplete), 0);

  // Paused after the first page: the second is never asked for.
  ASSERT_TRUE(syncer_.Pull(ctx_, sum)) << "the rule applied once";
  ASSERT_TRUE(sum.Complete);
  std::vector<Json> items;
  for (int i = 0; i < 100; ++i)
    items.push_back({{"name", fmt::format("p{}", i)}, {"content", fmt::format("p{}", i)}});
  Want(items);
  backend().AddRule(rule);
  ASSERT_TRUE(syncer_.Pull(ctx_, sum));
  EXPECT_EQ(sum.Listed, 100);
  EXPECT_EQ(sum.Downloaded, 99);
  EXPECT_EQ(sum.AlreadyLocal, 1);
  EXPECT_TRUE(sum.Announce.Paused);
  EXPECT_FALSE(sum.Complete);
}

// A file listed under a name that ends like a part file still becomes an ordinary file of the
// root: a scan keeps it live, so the next announce reports nothing lost.
TEST_F(PullTest, PulledFilesAreNeverNamedLikePartFiles) {
  const std::vector<Json> items = Want({{{"name", "clip.part"}, {"content", "partcontent"}},
                                        {{"name", "other.part"}, {"content", "other"}}});
  // The first name is taken by other content, so the numbered name is tried too.
  tmp_.Write("root/inbox/" + Landed(items[1], "other_part"), "not it");
  PullSummary sum;
  ASSERT_TRUE(syncer_.Pull(ctx_, sum));
  ASSERT_EQ(sum.Downloaded, 2);
  EXPECT_THAT(InboxFiles(), UnorderedElementsAreArray({Landed(items[0], "clip_part"),
                                                       Landed(items[1], "other_part"),
                                                       Landed(items[1], "other_part-1")}));

  base::CaptureSink log;
  scan::Options opt;
  opt.Clock = &clock_;
  opt.Log = &log;
  opt.Quiet = true;
  opt.Inbox = inbox_;
  auto roots = db_->ListRoots(ctx_);
  ASSERT_TRUE(roots);
  const scan::Result scanned = scan::Run(ctx_, *db_, roots->at(0), opt);
  ASSERT_FALSE(scanned.Err) << scanned.Err->Text();
  EXPECT_EQ(scanned.MarkedMissing, 0);
  for (const auto& [item, name] : {std::pair{items[0], "clip_part"}, {items[1], "other_part-1"}}) {
    auto row = db_->GetFile(ctx_, root_, "inbox/" + Landed(item, name));
    ASSERT_TRUE(row && *row) << name;
    EXPECT_FALSE((*row)->MissingSinceNs) << name;
  }
  AnnounceSummary next;
  ASSERT_TRUE(syncer_.Announce(ctx_, next));
  EXPECT_EQ(next.Lost, 0);
}

// A folder of the inbox linked elsewhere is never followed: the item fails, nothing is written
// behind the link, a matching file there is not adopted, and no row is recorded.
TEST_F(PullTest, LinkedInboxFolderKeepsFilesOutOfIt) {
  const std::string outside = tmp_.Sub("outside");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, inbox_ + "/2021");
  const std::vector<Json> items =
      Want({{{"name", "esc.jpg"}, {"content", "escape"}, {"capturedAt", "2021-05-06T07:08:09Z"}},
            {{"name", "bait.jpg"}, {"content", "bait"}, {"capturedAt", "2021-05-06T07:08:09Z"}}});
  const std::string bait = "05/" + items[1]["sha256"].get<std::string>().substr(0, 8) + "-bait.jpg";
  tmp_.Write("outside/" + bait, "bait");
  // A journal entry whose path now runs through the link: the clean-up leaves the file behind
  // it alone.
  const std::string decoy = "05/decoy.jpg.part";
  tmp_.Write("outside/" + decoy, "not ours");
  ASSERT_TRUE(db_->AddPullPart(ctx_, inbox_ + "/2021/" + decoy, 1));

  PullSummary sum;
  ASSERT_TRUE(syncer_.Pull(ctx_, sum));
  EXPECT_EQ(sum.Failed, 2);
  EXPECT_EQ(sum.Downloaded + sum.AlreadyLocal, 0);
  std::vector<std::string> behind;
  for (const auto& e : fs::recursive_directory_iterator(outside)) {
    if (!e.is_directory()) behind.push_back(fs::relative(e.path(), outside).generic_string());
  }
  EXPECT_THAT(behind, UnorderedElementsAreArray({bait, decoy}));
  EXPECT_THAT(*db_->PullParts(ctx_), IsEmpty());
  EXPECT_EQ(db_->LiveCountBySHA256(ctx_, items[0]["sha256"].get<std::string>()), 0);
  EXPECT_EQ(db_->LiveCountBySHA256(ctx_, items[1]["sha256"].get<std::string>()), 0);
  EXPECT_THAT(Held(), IsEmpty());
}

// The inbox itself swapped for a link once the pass has started (its path was resolved at the
// start): the download does not follow it either.
TEST_F(PullTest, InboxSwappedForALinkMidPassKeepsFilesOutOfIt) {
  const std::string outside = tmp_.Sub("outside");
  fs::create_directories(outside);
  bool swapped = false;
  syncer_.FreeSpace = [&](const std::string&) -> base::Result<std::int64_t> {
    if (!swapped) {
      swapped = true;
      fs::rename(inbox_, inbox_ + ".real");
      fs::create_directory_symlink(outside, inbox_);
    }
    return 10 * kGiB;
  };
  const Json item = Want1({{"name", "esc.jpg"}, {"content", "escape"}});

  PullSummary sum;
  const Status st = syncer_.Pull(ctx_, sum);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(swapped);
  EXPECT_EQ(sum.Failed, 1);
  EXPECT_EQ(sum.Downloaded, 0);
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing written behind the link";
  EXPECT_EQ(db_->LiveCountBySHA256(ctx_, item["sha256"].get<std::string>()), 0);
  EXPECT_THAT(Held(), IsEmpty());
}

#ifndef _WIN32  // the hook server is POSIX only
// A dated folder moved away (tidied into an album) while a download into it runs: that item
// fails and leaves nothing, the pass goes on with the rest of the list.
TEST_F(PullTest, FolderMovedDuringADownloadFailsOnlyThatItem) {
  syncer_.PullConcurrency = 1;  // the second download starts after the move
  testing::HookServer server("late body",
                             [&] { fs::rename(inbox_ + "/2024/01", inbox_ + "/album"); });
  const Json moved = Want1({{"name", "a.txt"}, {"content", "late body"}, {"url", server.Url()}});
  const Json after = Want1({{"name", "b.txt"}, {"content", "after"}});

  PullSummary sum;
  const Status st = syncer_.Pull(ctx_, sum);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(sum.Complete);
  EXPECT_EQ(sum.Failed, 1);
  EXPECT_EQ(sum.Downloaded, 1);
  EXPECT_EQ(sum.Remaining, 1);
  EXPECT_THAT(InboxFiles(), ElementsAre(Landed(after, "b.txt")));
  EXPECT_THAT(progress_.Lines(),
              Contains(fmt::format("pull: {} a.txt: {}/{}: folder moved while downloading — will "
                                   "retry next pass",
                                   moved["sha256"].get<std::string>().substr(0, 8), inbox_,
                                   Landed(moved, "a.txt"))));
  EXPECT_EQ(db_->LiveCountBySHA256(ctx_, moved["sha256"].get<std::string>()), 0);
}

// The part file swapped while its body arrives: the item fails, and its digest is never
// recorded for the file put there.
TEST_F(PullTest, PartFileSwappedDuringADownloadIsNotRecorded) {
  const std::string elsewhere = tmp_.Write("elsewhere", "NOT THE BODY!");
  std::string part;
  testing::HookServer server("late body!...", [&] {
    fs::remove(part);
    fs::copy_file(elsewhere, part);
  });
  const Json item = Want1({{"name", "a.txt"}, {"content", "late body!..."}, {"url", server.Url()}});
  part = inbox_ + "/" + Landed(item, "a.txt") + ".part";

  PullSummary sum;
  const Status st = syncer_.Pull(ctx_, sum);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(sum.Failed, 1);
  EXPECT_EQ(sum.Downloaded, 0);
  EXPECT_FALSE(fs::exists(inbox_ + "/" + Landed(item, "a.txt")));
  EXPECT_EQ(db_->LiveCountBySHA256(ctx_, item["sha256"].get<std::string>()), 0);
  EXPECT_THAT(Held(), IsEmpty());
}

#endif  // _WIN32

// Ctrl+C while a large file of the right size at the destination is being read for its digest
// ends the pass at once, not after the whole file.
TEST_F(PullTest, CancelStopsTheDigestCheckOfACandidate) {
  constexpr std::int64_t kTiB = std::int64_t{1} << 40;
  const Json item = Want1({{"name", "huge.mov"}, {"content", "x"}, {"size", kTiB}});
  const std::string path = inbox_ + "/" + Landed(item, "huge.mov");
  fs::create_directories(fs::path(path).parent_path());
  { std::ofstream(path).put('\0'); }
  fs::resize_file(path, static_cast<std::uintmax_t>(kTiB));  // sparse: nothing to write

  auto [ctx, cancel] = base::WithCancel(ctx_);
  PullSummary sum;
  Status st;
  testing::RunWithin(std::chrono::seconds(120), "cancelled digest check", [&, cancel = cancel] {
    std::atomic<bool> returned = false;
    std::thread canceller([&] {
      // Once the pass has read into the file, Ctrl+C.
      while (!returned && ReadPosition(path) < (std::int64_t{1} << 20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel();
    });
    st = syncer_.Pull(ctx, sum);
    returned = true;
    canceller.join();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
  EXPECT_EQ(sum.AlreadyLocal, 0);
  EXPECT_FALSE(sum.Complete);
  EXPECT_EQ(wanted().Requests(), 0);
}

// A backend whose list never moves on ends the pass with an error instead of looping.
TEST_F(PullTest, RepeatedCursorEndsThePass) {
  Want({{{"name", "a.txt"}, {"content", "a"}}});
  devcloud::Rule rule;
  rule.plugin = "runner";
  rule.action = "wanted";
  rule.times = 0;                          // every page
  rule.merge = Json{{"nextCursor", "0"}};  // the first page again
  backend().AddRule(rule);
  PullSummary sum;
  Status st;
  testing::RunWithin(std::chrono::seconds(60), "repeating cursor",
                     [&] { st = syncer_.Pull(ctx_, sum); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "wanted: cursor \"0\" did not advance");
  EXPECT_FALSE(sum.Complete);
  EXPECT_EQ(sum.Downloaded, 1) << "the pages before the repeat count";
  EXPECT_EQ(sum.AlreadyLocal, 1);
  EXPECT_EQ(PullState(), (std::vector<std::int64_t>{1, 0, 0, 0, 0, 0, 0}));
}

TEST(PullPieces, ClaimedNamesArePassedOver) {
  testing::TempDir tmp;
  const std::string inbox = tmp.path().string();
  cloud::WantedItem item;
  item.SHA256 = std::string(64, 'b');
  item.Name = "a.txt";
  const auto now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2};
  const std::string first = inbox + "/2024/01/bbbbbbbb-a.txt";
  for (const auto& [claimed, want] :
       {std::pair{std::set<std::string>{}, first},
        {std::set<std::string>{first}, inbox + "/2024/01/bbbbbbbb-a-1.txt"}}) {
    auto d = findPullDestination(base::Context::Background(), inbox, index::Root{1, inbox, 0},
                                 claimed, item, now);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->finalPath, want);
    EXPECT_FALSE(d->adopted);
  }
}

// The candidates are read in the folder held from the root, never by path: once the inbox is
// swapped for a link, a matching file behind the link is not adopted, nor is one found in the
// held folder after it was moved away.
TEST(PullPieces, CandidatesAreReadInTheHeldFolderOnly) {
  cloud::WantedItem item;
  item.SHA256 = "4945a70fa7f9c13fe1931a3372ac5798140d42eba74d0dd805a4a216ed3a8142";
  item.Name = "a.txt";
  item.Size = 5;
  const auto now = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2};
  for (const bool also_in_held : {false, true}) {
    testing::TempDir tmp;
    fs::create_directories(tmp.Sub("root/inbox/2024/01"));
    fs::create_directories(tmp.Sub("outside/2024/01"));
    const std::string root = *base::EvalSymlinks(tmp.Sub("root"));
    const std::string inbox = root + "/inbox";
    const pull::DestinationName d = pull::Destination(inbox, item.SHA256, item.Name, "", now);
    const std::string folder = inbox + "/" + d.Folder;
    tmp.Write("outside/2024/01/" + d.Name, "match");
    if (also_in_held) tmp.Write("root/inbox/2024/01/" + d.Name, "match");
    auto held = pull::HeldFolder::Open(root, folder);
    ASSERT_TRUE(held) << held.error().Text();
    ASSERT_EQ(held->state(), pull::HeldFolder::State::held);
    fs::rename(inbox, inbox + ".real");
    fs::create_directory_symlink(tmp.Sub("outside"), inbox);

    auto dest = pickPullDestination(base::Context::Background(), *held, folder, d.Name,
                                    index::Root{1, root, 0}, {}, item);
    ASSERT_TRUE(dest) << dest.error().Text();
    EXPECT_FALSE(dest->adopted) << also_in_held;
    EXPECT_EQ(dest->finalPath, folder + "/" + d.Name) << also_in_held;
  }
}

TEST(PullPieces, ValidWantedItems) {
  const std::string sha(64, 'c');
  struct Case {
    std::string sha256;
    std::int64_t size;
    std::string url;
    bool valid;
  } cases[] = {
      {sha, 0, "http://127.0.0.1:8080/b/1", true},
      {sha, 5, "HTTPS://cdn.example/x?sig=1", true},
      {sha, 5, "https://user@[::1]:443/x", true},
      {std::string(64, 'C'), 5, "https://h/x", false},
      {std::string(63, 'c'), 5, "https://h/x", false},
      {std::string(63, 'c') + "g", 5, "https://h/x", false},
      {sha, -1, "https://h/x", false},
      {sha, 5, "ftp://h/x", false},
      {sha, 5, "http:///x", false},
      {sha, 5, "http://:80/x", false},
      {sha, 5, "/relative/x", false},
      {sha, 5, "https://h:port/x", false},
      {sha, 5, "https://h\n/x", false},
      {sha, 5, "https://a b/x", false},
      {sha, 5, "", false},
  };
  for (const Case& c : cases) {
    cloud::WantedItem item;
    item.SHA256 = c.sha256;
    item.Size = c.size;
    item.URL = c.url;
    EXPECT_EQ(validWantedItem(item), c.valid) << c.sha256 << " " << c.size << " " << c.url;
  }
}

TEST(PullPieces, ContainmentAndNearestFolder) {
  EXPECT_TRUE(isInside("/a/b", "/a/b"));
  EXPECT_TRUE(isInside("/a/b", "/a/b/c/d"));
  EXPECT_TRUE(isInside("/", "/a"));
  EXPECT_FALSE(isInside("/a/b", "/a/bc"));
  EXPECT_FALSE(isInside("/a/b", "/a"));
  EXPECT_FALSE(isInside("/a/b", "relative"));
  EXPECT_TRUE(isInside("/a/b", "/a/b/..c"));

  testing::TempDir tmp;
  const std::string file = tmp.Write("f", "x");
  EXPECT_EQ(existingDirectory(tmp.Sub("x/y/z")), tmp.path().string());
  auto bad = existingDirectory(file + "/y/z");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), file + " is not a directory");
  EXPECT_EQ(shortSHA("abc"), "abc");
  EXPECT_EQ(shortSHA(std::string(64, 'd')), "dddddddd");
}

}  // namespace
}  // namespace mirevo::cloudsync
