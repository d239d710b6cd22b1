// `sync` run as a user runs it, against the local stand-in backend on 127.0.0.1.

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "devcloud/server.h"
#include "e2e/paired_runner.h"
#include "e2e/runner.h"
#include "index/db.h"

namespace mirevo::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the real `sync` command as a child process and checks it from four sides: exit code, exact
// standard error, the report on standard output, and the state left behind in the backend and in
// the local index. The tests change files under photos/, run `scan` so that the index sees the
// change, and only then run `sync`, which announces what the index holds as pending. No test here
// configures an inbox, so this line opens standard error in each run that gets past the project
// and pairing checks.
constexpr const char* kSkipLine =
    "pull: skipped (no inbox configured; run `mirevo-runner config inbox <path>`)\n";

class Sync : public PairedRunnerTest {
 protected:
  // Files photos/NNNNN.txt with distinct contents, from `from` to `to` - 1.
  void Write(int from, int to) {
    // The content depends on `n` alone, so each number has its own hash and counts of files and of
    // hashes agree: Write(0, 2500) gives 2500 of both. Writing a number again brings back the same
    // hash.
    for (int n = from; n < to; ++n) {
      r_.dir().Write(fmt::format("home/photos/{:05}.txt", n), fmt::format("content {}", n));
    }
  }
  void Remove(int from, int to) {
    // The name must be padded exactly as in Write(): fs::remove returns false for a path that does
    // not exist, so a mismatch would delete nothing without raising an error.
    for (int n = from; n < to; ++n) fs::remove(fmt::format("{}/photos/{:05}.txt", r_.Home(), n));
  }
  void Scan() {
    auto res = r_.Run({"scan"});
    ASSERT_EQ(res.exit_code, 0) << res.err;
  }
};

TEST_F(Sync, AnnouncesInBatchesKeepsThemAcrossRunsAndAnnouncesDeletionsAsLost) {
  // 2500 files fill two batches of 1000 and leave 500 for a third, so both full batches and a
  // partial last one are covered.
  Write(0, 2500);
  Scan();
  auto res = r_.Run({"sync"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err, std::string(kSkipLine) +
                         "announce: 1000 adicionados, 0 perdidos (lote 1)\n"
                         "announce: 1000 adicionados, 0 perdidos (lote 2)\n"
                         "announce: 500 adicionados, 0 perdidos (lote 3)\n");
  EXPECT_THAT(res.out,
              HasSubstr("sync\n  runner: " + paired_.runner_id + " (e2e-box, role both)\n"));
  EXPECT_THAT(res.out, HasSubstr("\n  capacity: library 0 B, required 0 B, free "));
  EXPECT_THAT(res.out, HasSubstr(" — fits\n"
                                 "  announce: 2500 added, 0 lost, 3 batches\n"
                                 "  diary: 0 events, cursor 0 of 0\n"));
  EXPECT_EQ(Held().size(), 2500u);
  EXPECT_EQ(backend().LibrarySnapshot().announces, 3);

  // A second run has nothing to say: the hashes stay announced.
  res = r_.Run({"sync"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err, kSkipLine);
  EXPECT_THAT(res.out, HasSubstr("  announce: 0 added, 0 lost, 0 batches\n"));
  EXPECT_EQ(backend().LibrarySnapshot().announces, 3);

  // Ten of the announced files go, so the next run has 10 hashes to report lost in one batch, and
  // the backend keeps 2500 - 10 = 2490.
  Remove(0, 10);
  Scan();
  res = r_.Run({"sync", "--json"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err, kSkipLine) << "no progress lines with --json";
  const auto j = nlohmann::ordered_json::parse(res.out);
  EXPECT_EQ(j["announce"], nlohmann::ordered_json::parse(R"({"added":0,"lost":10,"batches":1})"));
  EXPECT_FALSE(j.contains("pull"));
  EXPECT_EQ(Held().size(), 2490u);
  auto db = Index();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->AnnouncedCount(base::Context::Background()), 2490);
}

TEST_F(Sync, APausedAnnounceExitsWith3AndMarksNothing) {
  Write(0, 20);
  Scan();
  // The first 20 hashes must be announced before the threshold is set, because only hashes the
  // backend already holds can be reported lost.
  ASSERT_EQ(r_.Run({"sync"}).exit_code, 0);
  backend().EditLibrary([](devcloud::Library& lib) { lib.pause_threshold = 5; });
  Remove(0, 8);
  // Two additions join the 8 removals to show that a pause holds back the whole batch, not just
  // its removals.
  Write(100, 102);
  Scan();

  auto res = r_.Run({"sync", "--json"});
  EXPECT_EQ(res.exit_code, 3) << res.err;
  EXPECT_EQ(res.err, std::string(kSkipLine) +
                         "announce paused by the server: 8 pending removals exceed the threshold "
                         "of 5\nthe batch was NOT applied and nothing was marked as announced; "
                         "confirm the removals in the web app and run `sync` again\n");
  const auto j = nlohmann::ordered_json::parse(res.out);
  // The refused batch still counts in `batches`, while `added` and `lost` stay 0 because nothing
  // was applied.
  EXPECT_EQ(j["announce"],
            nlohmann::ordered_json::parse(
                R"({"added":0,"lost":0,"batches":1,"paused":{"pending":8,"threshold":5}})"));
  auto db = Index();
  ASSERT_TRUE(db);
  const auto ctx = base::Context::Background();
  EXPECT_EQ(db->PendingAddedCount(ctx), 2);
  EXPECT_EQ(db->PendingLostCount(ctx), 8);
  EXPECT_EQ(db->AnnouncedCount(ctx), 20);
  EXPECT_EQ(Held().size(), 20u);
  // Closes the test's own handle on the index before the runner opens it again.
  db.reset();

  // Confirmed in the web app: the next run applies the batch.
  backend().EditLibrary([](devcloud::Library& lib) { lib.pause_threshold = 0; });
  // With the threshold at 0 the same 8 removals pass, so 0 sets no limit here. The pending work
  // was kept, so no new scan is needed: 20 + 2 - 8 = 14 hashes held.
  res = r_.Run({"sync"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_THAT(res.out, HasSubstr("  announce: 2 added, 8 lost, 1 batches\n"));
  EXPECT_EQ(Held().size(), 14u);
}

TEST_F(Sync, DiaryPagesUntilFinalAcknowledgingEachPage) {
  // 1200 entries make pages of 500, 500 and 200. The kind changes after 1000, which gives the
  // report two totals to tell apart.
  backend().EditLibrary([](devcloud::Library& lib) {
    for (int n = 1; n <= 1200; ++n) {
      lib.diary.push_back(devcloud::DiaryEntry{
          n, n <= 1000 ? "blob.added" : "runner.capacity.short", "s", {}, "2024-01-01T00:00:00Z"});
    }
  });
  auto res = r_.Run({"sync"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.err, std::string(kSkipLine) +
                         "diário: 500 eventos até seq 500\n"
                         "diário: 500 eventos até seq 1000\n"
                         "diário: 200 eventos até seq 1200\n");
  EXPECT_THAT(res.out,
              HasSubstr("  diary: 1200 events, cursor 1200 of 1200\n"
                        "    blobs novos na conta: 1000\n"
                        "    avisos de espaço insuficiente: 200\n"
                        "  (R1 only records diary events; applying them on disk is R2)\n"));
  // One acknowledgement per page, each carrying the last seq of its page; a single one at the end
  // would show only 1200.
  EXPECT_THAT(backend().LibrarySnapshot().acks.at(paired_.runner_id), ElementsAre(500, 1000, 1200));
  auto db = Index();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->StateInt(base::Context::Background(), "diary_cursor"), 1200);
  EXPECT_EQ(db->QueryInt(base::Context::Background(), "SELECT COUNT(*) FROM diary_events"), 1200);
}

TEST_F(Sync, CredentialProjectAndFlagFailures) {
  ASSERT_TRUE(backend().Revoke(paired_.runner_id));
  auto res = r_.Run({"sync"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err, std::string(kSkipLine) +
                         "error: this machine is no longer linked to the account (revoked "
                         "runnerToken)\nrun `mirevo-runner pair` to link it again; the local "
                         "index and your files were left untouched\n");
  EXPECT_THAT(res.out, HasSubstr("  announce: 0 added, 0 lost, 0 batches\n"))
      << "the report is printed after an error too";

  fs::remove(r_.ConfigDir() + "/runner.token");
  res = r_.Run({"sync"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err, "error: not paired: run `mirevo-runner pair --project proj` first\n");
  EXPECT_EQ(res.out, "");

  // The token file is still gone, yet the error is now about the project: that check comes before
  // the pairing check.
  r_.SetEnv("MIREVO_PROJECT", "");
  res = r_.Run({"sync"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_THAT(res.err, ::testing::StartsWith("error: nenhum projeto configurado"));

  // Neither project nor token is in place, but the unknown flag wins with exit code 2, so flags
  // are parsed before either is looked at.
  res = r_.Run({"sync", "--bogus"});
  EXPECT_EQ(res.exit_code, 2);
  EXPECT_FALSE(fs::exists(r_.DataDir() + "/runner.lock"));
}

}  // namespace
}  // namespace mirevo::e2e
