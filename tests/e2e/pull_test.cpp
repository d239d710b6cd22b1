// `pull` run as a user runs it, against the local stand-in backend and its download endpoint on
// 127.0.0.1.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "devcloud/server.h"
#include "devcloud/wanted.h"
#include "e2e/paired_runner.h"
#include "e2e/runner.h"
#include "index/db.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;
using devcloud::Json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Puts an inbox inside the root ~/photos that the base fixture registers, so pulled files show up
// in the index as "inbox/..." under root 1. Tests list items with Want, run the command, then
// compare its report with the disk, the index and the hashes the backend holds.
class Pull : public PairedRunnerTest {
 protected:
  // Kept out of SetUp because one test needs the command to run with no inbox configured.
  void SetInbox() {
    auto res = r_.Run({"config", "inbox", "~/photos/inbox"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
  }
  std::string Inbox() const { return r_.Home() + "/photos/inbox"; }

  devcloud::Wanted& wanted() { return backend().wanted(); }

  // Lists items; returns them as listed. Items land in 2024/05 (their capture time).
  std::vector<Json> Want(std::vector<Json> items) {
    // One fixed capture time makes the month folder predictable; Landed hard-codes the matching
    // 2024/05.
    for (Json& j : items) j["capturedAt"] = "2024-05-06T07:08:09Z";
    std::string error;
    Json out = wanted().Add(Json{{"items", Json(std::move(items))}}, &error);
    EXPECT_EQ(error, "");
    // The listed form carries the "sha256" that callers did not supply; Landed and the Held
    // comparisons read it from here.
    return out["items"].get<std::vector<Json>>();
  }
  // Path of a pulled item relative to the inbox: a hash starting 0a1b2c3d and the name beach.jpg
  // give "2024/05/0a1b2c3d-beach.jpg". `name` is the name expected on disk, so callers pass the
  // changed form where there is one, such as "notes_1.txt" or "pic-2.jpg".
  static std::string Landed(const Json& item, const std::string& name) {
    return "2024/05/" + item["sha256"].get<std::string>().substr(0, 8) + "-" + name;
  }

  // Every regular file below the inbox, relative to it.
  std::vector<std::string> InboxFiles() const {
    std::vector<std::string> out;
    // This iterator throws when the inbox does not exist, so call it only where the folder is
    // expected to be there.
    for (const auto& e : fs::recursive_directory_iterator(Inbox())) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), Inbox()).generic_string());
    }
    return out;
  }

  // Runs pull and sends `sig` once a part file in the inbox holds some bytes.
  RunResult RunAndSignalMidDownload(int sig) {
    std::thread signaller;
    // Run starts reading the child's output only after this callback returns, so the waiting has
    // to happen on a thread of its own.
    RunResult res = r_.Run({"pull"}, "", [&](pid_t pid) {
      signaller = std::thread([this, pid, sig] {
        // Bounded wait: the slow download holds its part file open until the signal.
        for (int i = 0; i < 3000; ++i) {
          // 3000 polls with 10 ms pauses give the download at least 30 seconds to get going.
          for (const auto& f : InboxFilesNoThrow()) {
            // A part file of size zero is not enough: bytes in it show that the transfer itself is
            // under way when the signal lands.
            if (f.ends_with(".part") && fs::file_size(Inbox() + "/" + f) > 0) {
              ::kill(pid, sig);
              return;
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);  // never got there: end the run so the test fails, not hangs
      });
    });
    // The thread uses this fixture, and destroying a std::thread that is still joinable would
    // terminate the test program.
    signaller.join();
    return res;
  }
  // For polling while the runner creates and removes files: an inbox that is not there yet gives
  // an empty list, and an iteration error ends the walk early, leaving the next poll to look
  // again.
  std::vector<std::string> InboxFilesNoThrow() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Inbox(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec))
        out.push_back(fs::relative(it->path(), Inbox()).generic_string());
    }
    return out;
  }
};

TEST_F(Pull, DownloadsVerifiesRecordsAnnouncesAndConfirmsWhatIsLocal) {
  SetInbox();
  // 3 << 20 is 3,145,728 bytes, shown as 3.0 MiB; the 5 bytes of "notes" vanish in the rounding of
  // the total. The colon in the second name must come out as "_" on disk.
  const auto items = Want({{{"name", "beach.jpg"}, {"randomSize", 3 << 20}, {"seed", 1}},
                           {{"name", "notes:1.txt"}, {"content", "notes"}}});
  auto res = r_.Run({"pull"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out,
            "pull: 2 listed, 2 downloaded, 0 already local, 0 hash mismatch, 0 size "
            "mismatch, 0 failed, 0 remaining (3.0 MiB)\n");
  EXPECT_THAT(res.err,
              HasSubstr("pull: downloaded " + Landed(items[0], "beach.jpg") + " (3.0 MiB)\n"));
  EXPECT_THAT(res.err, HasSubstr("announce: 2 adicionados, 0 perdidos (lote 1)\n"));
  EXPECT_EQ(fs::file_size(Inbox() + "/" + Landed(items[0], "beach.jpg")), 3u << 20);
  EXPECT_EQ(testing::ReadFile(Inbox() + "/" + Landed(items[1], "notes_1.txt")), "notes");
  // Asks the backend itself, since the announce line on standard error only tells what the runner
  // believes.
  EXPECT_EQ(Held(), (std::set<std::string>{items[0]["sha256"], items[1]["sha256"]}));
  {
    // The enclosing block closes this handle before the runner opens the same index again.
    auto db = Index();
    ASSERT_TRUE(db);
    const auto ctx = base::Context::Background();
    auto row = db->GetFile(ctx, 1, "inbox/" + Landed(items[0], "beach.jpg"));
    ASSERT_TRUE(row && *row);
    EXPECT_FALSE((*row)->MissingSinceNs) << "recorded as a live row";
    EXPECT_EQ((*row)->SHA256, items[0]["sha256"]);
    EXPECT_EQ(db->StateInt(ctx, "pull_last_complete"), 1);
  }

  // A scan leaves the pulled files as they are; the next pull only confirms them.
  ASSERT_EQ(r_.Run({"scan"}).exit_code, 0);
  // Download count so far; finding it unchanged after the second pull proves that nothing was
  // fetched again.
  const auto requests = wanted().Requests();
  res = r_.Run({"pull", "--json"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err, "") << "no progress lines with --json";
  const auto j = nlohmann::ordered_json::parse(res.out);
  // ordered_json keeps keys in the order written, so this comparison pins the order of the fields
  // as well as their values.
  EXPECT_EQ(j, nlohmann::ordered_json::parse(
                   R"({"listed":2,"downloaded":0,"already_local":2,"hash_mismatch":0,)"
                   R"("size_mismatch":0,"failed":0,"remaining":0,"bytes":0,"complete":true,)"
                   R"("announce":{"added":2,"lost":0,"batches":1}})"));
  EXPECT_EQ(wanted().Requests(), requests);
}

TEST_F(Pull, MismatchesLeaveNoFileAndExit1) {
  SetInbox();
  // Each item breaks one check only: the first has the right length but a wrong digest, the second
  // announces 11 bytes for a 10-byte object.
  Want({{{"name", "bad-digest.jpg"}, {"content", "0123456789"}, {"corrupt", true}},
        {{"name", "bad-size.jpg"}, {"content", "abcdefghij"}, {"size", 11}}});
  auto res = r_.Run({"pull"});
  EXPECT_EQ(res.exit_code, 1);
  // Rejected items still count as remaining, and their bytes are left out of the total.
  EXPECT_EQ(res.out,
            "pull: 2 listed, 0 downloaded, 0 already local, 1 hash mismatch, 1 size "
            "mismatch, 0 failed, 2 remaining (0 B)\n");
  EXPECT_THAT(res.err, HasSubstr(" bad-digest.jpg: hash mismatch — partial download removed, "
                                 "not announced\n"));
  EXPECT_THAT(res.err, HasSubstr(" bad-size.jpg: size mismatch — server announced 11 B (11 "
                                 "bytes), object has 10 B (10 bytes); partial download removed, "
                                 "not announced\n"));
  // InboxFiles would also list a leftover ".part" file, so empty means that neither a final nor a
  // partial file survived.
  EXPECT_THAT(InboxFiles(), IsEmpty());
  EXPECT_THAT(Held(), IsEmpty());

  // `sync` meets the same problems but its pass finished: exit 0.
  res = r_.Run({"sync"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_THAT(res.out, HasSubstr("  pull: 0 downloaded, 0 already local, 1 hash mismatch, 1 size "
                                 "mismatch, 0 failed, 2 remaining (0 B)\n"));
}

TEST_F(Pull, CollisionsAreNumberedAndPresentFilesAdopted) {
  SetInbox();
  const auto items = Want({{{"name", "pic.jpg"}, {"content", "new picture"}},
                           {{"name", "kept.jpg"}, {"content", "kept picture"}}});
  // Foreign content occupies both the plain name and its "-1" form, which pushes the download to
  // "-2". The third file already holds the wanted bytes under the expected name.
  r_.dir().Write("home/photos/inbox/" + Landed(items[0], "pic.jpg"), "someone else's");
  r_.dir().Write("home/photos/inbox/" + Landed(items[0], "pic-1.jpg"), "another one");
  r_.dir().Write("home/photos/inbox/" + Landed(items[1], "kept.jpg"), "kept picture");
  auto res = r_.Run({"pull"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  // The 11 B are the length of "new picture"; the adopted file adds nothing to the byte count.
  EXPECT_EQ(res.out,
            "pull: 2 listed, 1 downloaded, 1 already local, 0 hash mismatch, 0 size "
            "mismatch, 0 failed, 0 remaining (11 B)\n");
  EXPECT_EQ(testing::ReadFile(Inbox() + "/" + Landed(items[0], "pic-2.jpg")), "new picture");
  EXPECT_EQ(testing::ReadFile(Inbox() + "/" + Landed(items[0], "pic.jpg")), "someone else's");
  EXPECT_EQ(wanted().Requests(), 1) << "the present file was adopted, not fetched";
  // An adopted file is announced just like a downloaded one.
  EXPECT_EQ(Held(), (std::set<std::string>{items[0]["sha256"], items[1]["sha256"]}));
}

TEST_F(Pull, DiskReserveStopsDownloads) {
  SetInbox();
  // Listed far larger than any disk here: the real free-space measurement refuses it. Its name
  // carries a terminal escape, which the report must not pass on.
  Want({{{"name", "huge\x1b[2J.mov"}, {"content", "x"}, {"size", std::int64_t{1} << 50}},
        {{"name", "later.txt"}, {"content", "later"}}});
  // later.txt would fit on the disk, yet both items stay remaining with no request made: the pass
  // stops at the first item that does not fit instead of skipping it.
  auto res = r_.Run({"pull", "--json"});
  EXPECT_EQ(res.exit_code, 1);
  const auto j = nlohmann::ordered_json::parse(res.out);
  EXPECT_EQ(j["listed"], 2);
  EXPECT_EQ(j["downloaded"], 0);
  EXPECT_EQ(j["remaining"], 2);
  // JSON escapes control characters in its own syntax, so parsing gives back the exact name; the
  // text report below has to print the escape as the four visible characters \x1b.
  EXPECT_EQ(j["disk_full"]["name"], "huge\x1b[2J.mov");
  // The space to be kept free is 1 GiB, 1 << 30 bytes.
  EXPECT_EQ(j["disk_full"]["reserve"], std::int64_t{1} << 30);
  EXPECT_EQ(j["disk_full"]["path"], Inbox());
  EXPECT_EQ(wanted().Requests(), 0);

  res = r_.Run({"pull"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_THAT(res.out,
              HasSubstr("\npull stopped for disk space: \"huge\\x1b[2J.mov\" needs 1.0 PiB, "));
  EXPECT_EQ(res.out.find('\x1b'), std::string::npos);
  EXPECT_THAT(res.err, HasSubstr(" needs 1.0 PiB but only "));
  EXPECT_EQ(res.err.find('\x1b'), std::string::npos);
}

TEST_F(Pull, KilledDownloadLeavesPartFileThatTheNextPassDeletesFirst) {
  SetInbox();
  const auto items =
      Want({{{"name", "movie.mp4"}, {"randomSize", 4 << 20}, {"seed", 3}, {"slow", true}}});
  // SIGKILL cannot be caught, so the runner gets no chance to clean up; Run reports it as 128 + 9
  // = 137.
  RunResult res = RunAndSignalMidDownload(SIGKILL);
  ASSERT_EQ(res.exit_code, 128 + SIGKILL);
  // The part file is the final landed name with ".part" appended.
  const std::string part = Inbox() + "/" + Landed(items[0], "movie.mp4.part");
  ASSERT_TRUE(fs::exists(part));
  {
    auto db = Index();
    ASSERT_TRUE(db);
    // The index already names the part file by its absolute path although the run was killed, so a
    // later pass can find it without searching the inbox.
    EXPECT_EQ(*db->PullParts(base::Context::Background()), std::vector<std::string>{part});
  }
  // The next pass cannot list anything, yet the leftover is gone.
  devcloud::Rule rule;
  // Makes the listing call fail, so the cleanup can only pass this test if it does not depend on a
  // successful listing.
  rule.plugin = "runner";
  rule.action = "wanted";
  rule.error = "unavailable";
  backend().AddRule(rule);
  res = r_.Run({"pull"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_THAT(res.err, HasSubstr("error: "));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_THAT(InboxFiles(), IsEmpty());
  auto db = Index();
  ASSERT_TRUE(db);
  // The record has to go along with the file, or later passes would keep looking for a part that
  // no longer exists.
  EXPECT_THAT(*db->PullParts(base::Context::Background()), IsEmpty());
}

TEST_F(Pull, InterruptStoresTheStateWithCompleteZero) {
  SetInbox();
  Want({{{"name", "first.txt"}, {"content", "first"}}});
  // A completed pull comes first, so the zero expected for pull_last_complete below must have been
  // written by the interrupted run.
  ASSERT_EQ(r_.Run({"pull"}).exit_code, 0);
  Want({{{"name", "slow.mp4"}, {"randomSize", 4 << 20}, {"seed", 4}, {"slow", true}}});
  RunResult res = RunAndSignalMidDownload(SIGINT);
  // Exit status 1 rather than 128 + SIGINT shows that the runner handled the signal and ended by
  // itself, after printing its report and storing its state.
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_THAT(res.err, HasSubstr("error: context canceled\n"));
  // first.txt is still listed and counts as already local; only the interrupted slow.mp4 remains.
  EXPECT_EQ(res.out,
            "pull: 2 listed, 0 downloaded, 1 already local, 0 hash mismatch, 0 size "
            "mismatch, 0 failed, 1 remaining (0 B)\n");
  EXPECT_EQ(InboxFiles().size(), 1u) << "only the first file; the part file is gone";
  auto db = Index();
  ASSERT_TRUE(db);
  const auto ctx = base::Context::Background();
  EXPECT_EQ(db->StateInt(ctx, "pull_last_complete"), 0);
  EXPECT_EQ(db->StateInt(ctx, "pull_last_downloaded"), 0);
  EXPECT_EQ(db->StateInt(ctx, "pull_remaining"), 1);
  EXPECT_EQ(db->StateInt(ctx, "pull_last_disk_full"), 0);
  EXPECT_GT(db->StateInt(ctx, "pull_last_ns").value_or(0), 0);
  EXPECT_THAT(*db->PullParts(ctx), IsEmpty());
}

TEST_F(Pull, NoInboxPausedAnnounceBadFlagsAndLostCredential) {
  // The steps build on each other: no inbox, then a paused announce, then a bad flag, and last a
  // revoked credential, since that one ends the pairing.
  auto res = r_.Run({"pull"});
  EXPECT_EQ(res.exit_code, 2);
  EXPECT_EQ(res.err,
            "no inbox configured: downloads need a destination folder you choose; run "
            "`mirevo-runner config inbox <path>`\n");
  EXPECT_EQ(res.out, "");
  EXPECT_TRUE(backend().Frames().empty()) << "nothing was sent";

  SetInbox();
  r_.dir().Write("home/photos/old1.txt", "old 1");
  r_.dir().Write("home/photos/old2.txt", "old 2");
  ASSERT_EQ(r_.Run({"scan"}).exit_code, 0);
  // The backend must hold both files before they are deleted; only then do they count as pending
  // removals, 2 against the threshold of 1 set below.
  ASSERT_EQ(r_.Run({"sync"}).exit_code, 0);
  fs::remove(r_.Home() + "/photos/old1.txt");
  fs::remove(r_.Home() + "/photos/old2.txt");
  ASSERT_EQ(r_.Run({"scan"}).exit_code, 0);
  backend().EditLibrary([](devcloud::Library& lib) { lib.pause_threshold = 1; });
  Want({{{"name", "a.txt"}, {"content", "a"}}});
  res = r_.Run({"pull"});
  EXPECT_EQ(res.exit_code, 3) << res.err;
  // All counts are zero even though a.txt is wanted: the pause ends the pass before anything is
  // listed.
  EXPECT_EQ(res.out,
            "pull: 0 listed, 0 downloaded, 0 already local, 0 hash mismatch, 0 size "
            "mismatch, 0 failed, 0 remaining (0 B)\n");
  EXPECT_EQ(res.err,
            "announce paused by the server: 2 pending removals exceed the threshold of 1\nthe "
            "batch was NOT applied and nothing was marked as announced; confirm the removals in "
            "the web app and run `pull` again\n");
  EXPECT_EQ(wanted().Requests(), 0);

  res = r_.Run({"pull", "--bogus"});
  EXPECT_EQ(res.exit_code, 2);

  // A failed hello ends the command before the pass, without a report.
  ASSERT_TRUE(backend().Revoke(paired_.runner_id));
  res = r_.Run({"pull"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err,
            "error: this machine is no longer linked to the account (revoked runnerToken)\nrun "
            "`mirevo-runner pair` to link it again; the local index and your files were left "
            "untouched\n");
  EXPECT_EQ(res.out, "");
}

}  // namespace
}  // namespace mirevo::e2e
