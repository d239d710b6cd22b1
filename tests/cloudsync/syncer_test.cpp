// The sync pass against the stand-in backend on 127.0.0.1, with a real index.

#include "cloudsync/syncer.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/fake_clock.h"
#include "cloudsync/linked_runner.h"
#include "devcloud/server.h"
#include "index/db.h"
#include "testing/temp_dir.h"

namespace mirevo::cloudsync {
namespace {

using base::Status;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The n-th test digest: 64 hex digits that sort in the order of n.
std::string Hash(int n) { return fmt::format("{:064x}", n); }

// The tests drive syncer_ and then check both ends of the sync: the local index through db_ and
// the backend through LibrarySnapshot(). root_ is the index root under which AddFiles puts its
// files.
class SyncerTest : public LinkedRunnerTest {
 protected:
  // A failed ASSERT inside Link returns from Link alone, so the wrapper is what stops SetUp from
  // going on with a runner that was not linked. The raw replies written out in the tests carry the
  // same ws-sync, so the name and those strings change together.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Link("ws-sync"));
    auto root = db_->AddRoot(ctx_, "/photos", 1);
    ASSERT_TRUE(root);
    root_ = *root;
    // The hello test expects exactly these two figures to reach the backend, and its Fits check
    // sets them against a library of 300 bytes.
    syncer_.CapacityBytes = 1000;
    syncer_.FreeBytes = 400;
  }

  // Live files with digests Hash(from) .. Hash(to - 1); returns their row IDs.
  std::vector<std::int64_t> AddFiles(int from, int to) {
    // Element i belongs to Hash(from + i) when every lookup below finds its row, and the announce
    // test relies on this to pick files by number.
    std::vector<std::int64_t> ids;
    // All files go into one transaction; the first ApplySeenTx that fails ends the loop and its
    // error becomes the result of tx.
    Status st = db_->tx(ctx_, [&](index::Tx& tx) -> Status {
      for (int n = from; n < to; ++n) {
        index::File f;
        f.RootID = root_;
        // Path, size and digest all derive from n, so a test can predict a backend entry: n = 7
        // gives f/00007.jpg with size 7 and Hash(7).
        f.RelPath = fmt::format("f/{:05}.jpg", n);
        f.Size = n;
        f.SHA256 = Hash(n);
        f.Kind = "image";
        f.FirstSeenNs = f.LastSeenNs = 1;
        if (auto s = tx.ApplySeenTx(ctx_, f); !s) return s;
      }
      return {};
    });
    // EXPECT rather than ASSERT, because ASSERT can return only from a function with no result and
    // this one returns the IDs.
    EXPECT_TRUE(st) << st.error().Text();
    // The row IDs are read back by path once the transaction is over, since ApplySeenTx reports
    // only success or failure here.
    for (int n = from; n < to; ++n) {
      auto f = db_->GetFile(ctx_, root_, fmt::format("f/{:05}.jpg", n));
      if (f && *f) ids.push_back((*f)->ID);
    }
    return ids;
  }

  // Takes row IDs as returned by AddFiles, not digest numbers. The rows stay in the index marked
  // as missing, which makes their digests pending losses for the next announce.
  void MarkMissing(const std::vector<std::int64_t>& ids) {
    Status st = db_->tx(ctx_, [&](index::Tx& tx) -> Status {
      for (std::int64_t id : ids) {
        if (auto s = tx.MarkMissingTx(ctx_, id, 5); !s) return s;
      }
      return {};
    });
    // This ends the helper only; the calling test goes on after a failure here.
    ASSERT_TRUE(st) << st.error().Text();
  }

  std::int64_t Count(std::string_view sql) {
    auto n = db_->QueryInt(ctx_, sql);
    EXPECT_TRUE(n) << n.error().Text();
    // A failed query yields -1, which no COUNT(*) can return, so the caller's comparison fails as
    // well.
    return n.value_or(-1);
  }

  // The backend's reply to the next call of plugin:action, as raw bytes.
  void ReplyRaw(const std::string& plugin, const std::string& action, const std::string& raw) {
    devcloud::Rule rule;
    rule.plugin = plugin;
    rule.action = action;
    rule.raw = raw;
    backend().AddRule(rule);
  }

  std::int64_t root_ = 0;
};

TEST_F(SyncerTest, HelloStoresWhatTheBackendSays) {
  // The 42 is expected again in the stored server sequence below, and 300 bytes is below both the
  // capacity of 1000 and the 400 free, so Fits is true.
  backend().UpdateSettings([](devcloud::Settings& s) {
    s.seq = 42;
    s.library_bytes = 300;
  });
  auto hello = syncer_.Hello(ctx_);
  ASSERT_TRUE(hello) << hello.error().Text();
  EXPECT_EQ(hello->Runner.ID, runner_.runner_id);
  EXPECT_EQ(hello->Runner.Role, "vault");
  EXPECT_TRUE(hello->Capacity.Fits);
  const auto runner = backend().Runners().at(0);
  EXPECT_EQ(runner.capacity_bytes, 1000);
  EXPECT_EQ(runner.free_bytes, 400);
  EXPECT_EQ(runner.version, "0.2.0-r1");

  EXPECT_EQ(db_->State(ctx_, index::kStateRunnerID), runner_.runner_id);
  EXPECT_EQ(db_->State(ctx_, index::kStateChannel), devcloud::PushChannel(runner_.runner_id));
  EXPECT_EQ(db_->StateInt(ctx_, index::kStateServerSeq), 42);
  EXPECT_EQ(db_->StateInt(ctx_, index::kStateLastHelloNs),
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
                .count());

  // An empty identity or channel leaves the stored ones alone; a rejected token stores nothing.
  ReplyRaw("runner", "hello",
           R"({"smh":"<:ws-sync:proj:runner:hello","uuid":"{uuid}","data":{"seq":7}})");
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(syncer_.Hello(ctx_));
  EXPECT_EQ(db_->State(ctx_, index::kStateRunnerID), runner_.runner_id);
  EXPECT_EQ(db_->State(ctx_, index::kStateChannel), devcloud::PushChannel(runner_.runner_id));
  // The stored sequence follows the reply even downwards, from 42 to 7, while the identity and
  // channel missing from that reply keep their old values.
  EXPECT_EQ(db_->StateInt(ctx_, index::kStateServerSeq), 7);

  ASSERT_TRUE(backend().Revoke(runner_.runner_id));
  // Read after the second hello, so it is the time of the last hello that succeeded.
  const std::string before = *db_->State(ctx_, index::kStateLastHelloNs);
  // Without this step a rejected hello that still stored its time would write the same value, and
  // the last check could not notice.
  clock_.Advance(std::chrono::seconds(1));
  hello = syncer_.Hello(ctx_);
  ASSERT_FALSE(hello);
  EXPECT_TRUE(cloud::IsCredential(hello.error())) << hello.error().Text();
  EXPECT_EQ(db_->State(ctx_, index::kStateLastHelloNs), before);
}

TEST_F(SyncerTest, AnnounceSendsBatchesOfAThousandAndLaterOnlyTheChanges) {
  const auto ids = AddFiles(0, 2500);
  AnnounceSummary sum;
  ASSERT_TRUE(syncer_.Announce(ctx_, sum));
  // The members are added, lost, batches and pause: 2500 files make batches of 1000, 1000 and 500,
  // three in all.
  EXPECT_EQ(sum, (AnnounceSummary{2500, 0, 3, std::nullopt}));
  EXPECT_THAT(progress_.Lines(), ElementsAre("announce: 1000 adicionados, 0 perdidos (lote 1)",
                                             "announce: 1000 adicionados, 0 perdidos (lote 2)",
                                             "announce: 500 adicionados, 0 perdidos (lote 3)"));
  EXPECT_EQ(Held().size(), 2500u);
  EXPECT_EQ(backend().LibrarySnapshot().held.at(runner_.runner_id).at(Hash(7)),
            (devcloud::HeldBlob{7, "image", "f/00007.jpg"}));
  // The clock stands still during the pass, so the rows of all three batches must carry the same
  // announcement time.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM announced_blobs WHERE announced_at_ns = " +
                  std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     clock_.Now().time_since_epoch())
                                     .count())),
            2500);

  // Nothing pending: no request at all.
  const auto announces = backend().LibrarySnapshot().announces;
  sum = {};
  ASSERT_TRUE(syncer_.Announce(ctx_, sum));
  // Not even an empty batch is counted, which agrees with the unchanged request count on the
  // backend.
  EXPECT_EQ(sum, AnnounceSummary{});
  EXPECT_EQ(backend().LibrarySnapshot().announces, announces);

  // Two files gone, one new: one batch with both.
  MarkMissing({ids[3], ids[2400]});
  AddFiles(2500, 2501);
  progress_.Clear();
  ASSERT_TRUE(syncer_.Announce(ctx_, sum));
  // Additions and losses share a batch, so one new file and two missing ones still make a single
  // request.
  EXPECT_EQ(sum, (AnnounceSummary{1, 2, 1, std::nullopt}));
  EXPECT_THAT(progress_.Lines(), ElementsAre("announce: 1 adicionados, 2 perdidos (lote 1)"));
  // 2500 held, minus the 2 lost, plus the 1 added, gives 2499; the index must reach the same
  // number on its own side.
  EXPECT_EQ(Held().size(), 2499u);
  EXPECT_FALSE(backend().LibrarySnapshot().held.at(runner_.runner_id).contains(Hash(3)));
  EXPECT_EQ(db_->PendingLostCount(ctx_), 0);
  EXPECT_EQ(db_->AnnouncedCount(ctx_), 2499);
}

TEST_F(SyncerTest, APausedBatchMarksNothingAndStopsTheLoop) {
  // 2000 hashes were announced; the backend holds only the upper thousand. All are gone now and
  // 1500 new ones are live. The first batch removes hashes the backend does not hold; the second
  // would remove a thousand held ones, above the threshold of 500.
  const auto old_ids = AddFiles(0, 2000);
  AnnounceSummary sum;
  ASSERT_TRUE(syncer_.Announce(ctx_, sum));
  // The setup depends on losses being sent in digest order: 0 to 999 fill the first batch, and
  // since the backend no longer holds them that batch stays under the threshold of 500.
  backend().EditLibrary([&](devcloud::Library& lib) {
    auto& held = lib.held[runner_.runner_id];
    for (int n = 0; n < 1000; ++n) held.erase(Hash(n));
    lib.pause_threshold = 500;
  });
  MarkMissing(old_ids);
  AddFiles(5000, 6500);
  progress_.Clear();

  sum = {};
  ASSERT_TRUE(syncer_.Announce(ctx_, sum));
  // The paused batch counts among the 2 batches, but its hashes are not in added or lost; those
  // 1000 and 1000 come from the first batch. Paused holds the pending removals, 1000, and the
  // threshold, 500.
  EXPECT_EQ(sum, (AnnounceSummary{1000, 1000, 2, Paused{1000, 500}}));
  EXPECT_THAT(progress_.Lines(), ElementsAre("announce: 1000 adicionados, 1000 perdidos (lote 1)"));
  // Of 1500 new files the first batch marked 1000, leaving 500; of 2000 lost ones it marked 1000,
  // leaving 1000. The paused batch must leave both remainders pending for a later pass.
  EXPECT_EQ(db_->PendingAddedCount(ctx_), 500);
  EXPECT_EQ(db_->PendingLostCount(ctx_), 1000);
  // The edit left 1000 of the 2000 held hashes, and the first batch added 1000 new ones, which
  // makes 2000 again.
  EXPECT_EQ(Held().size(), 2000u) << "the paused batch applied nothing on the backend either";
}

TEST_F(SyncerTest, AnnounceErrorsStopTheLoopWithNothingMarked) {
  AddFiles(0, 3);
  devcloud::Rule rule;
  rule.plugin = "runner";
  rule.action = "announce";
  rule.error = "announce refused";
  backend().AddRule(rule);
  AnnounceSummary sum;
  Status st = syncer_.Announce(ctx_, sum);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "announce refused");
  EXPECT_EQ(sum, AnnounceSummary{});
  // All three files are still pending, so a later pass can announce them again.
  EXPECT_EQ(db_->PendingAddedCount(ctx_), 3);

  // A cancelled pass sends nothing.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  st = syncer_.Announce(cancelled, sum);
  ASSERT_FALSE(st);
  // The text differs from the refusal above, which shows that the cancelled context ended this
  // pass and not the backend's rule.
  EXPECT_EQ(st.error().Text(), "context canceled");
}

TEST_F(SyncerTest, DiaryPagesUntilTheCursorReachesFinalAcknowledgingEachPage) {
  // 1200 entries need three pages of at most 500, and every third one has the other kind so that
  // the totals by kind differ.
  backend().EditLibrary([](devcloud::Library& lib) {
    for (int n = 1; n <= 1200; ++n) {
      lib.diary.push_back(devcloud::DiaryEntry{n,
                                               n % 3 == 0 ? "blob.trashed" : "blob.added",
                                               "s" + std::to_string(n),
                                               {{"n", n}},
                                               "2024-01-01T00:00:00Z"});
    }
  });
  DiarySummary sum;
  ASSERT_TRUE(syncer_.Diary(ctx_, sum));
  EXPECT_EQ(sum.Events, 1200);
  EXPECT_EQ(sum.Cursor, 1200);
  EXPECT_EQ(sum.ServerSeq, 1200);
  // 1200 / 3 = 400 entries are blob.trashed and the other 800 blob.added; the map yields them in
  // kind order.
  EXPECT_THAT(sum.ByKind,
              ElementsAre(std::pair<const std::string, std::int64_t>{"blob.added", 800},
                          std::pair<const std::string, std::int64_t>{"blob.trashed", 400}));
  // One acknowledgement per page, each with the last sequence number of that page: 500, 1000, then
  // 1200.
  EXPECT_THAT(backend().LibrarySnapshot().acks.at(runner_.runner_id), ElementsAre(500, 1000, 1200));
  EXPECT_THAT(progress_.Lines(),
              ElementsAre("diário: 500 eventos até seq 500", "diário: 500 eventos até seq 1000",
                          "diário: 200 eventos até seq 1200"));
  EXPECT_EQ(db_->StateInt(ctx_, index::kStateDiaryCursor), 1200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM diary_events"), 1200);
  // Entry 3 is the first trashed one. The query checks each stored column, including the payload
  // as compact JSON text and the time as the text that was sent.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM diary_events WHERE seq = 3 AND kind = 'blob.trashed' AND "
                  "subject = 's3' AND payload = '{\"n\":3}' AND at = '2024-01-01T00:00:00Z'"),
            1);

  // Caught up: one question, no acknowledgement.
  sum = {};
  ASSERT_TRUE(syncer_.Diary(ctx_, sum));
  // The cursor and server sequence are filled in even when no event arrived, so an empty pass
  // still reports where it stands.
  EXPECT_EQ(sum, (DiarySummary{0, {}, 1200, 1200}));
  EXPECT_EQ(backend().LibrarySnapshot().acks.at(runner_.runner_id).size(), 3u);
}

TEST_F(SyncerTest, DiaryEventsAtOrBelowTheCursorAreStoredButMoveNothing) {
  ASSERT_TRUE(db_->SetStateInt(ctx_, index::kStateDiaryCursor, 10));
  // Sequence 4 is stored beforehand with the subject first, so the reply below brings a duplicate
  // with different content.
  ASSERT_TRUE(db_->RecordDiaryEvents(
      ctx_, std::vector<index::DiaryRecord>{{4, "blob.added", "first", "{}", "t0"}}, 1));
  // The final value 12 lies above the cursor 10, but neither event does. The pass has to end
  // although the cursor cannot reach 12 from this page.
  ReplyRaw("diary", "since",
           R"({"smh":"<:ws-sync:proj:diary:since","uuid":"{uuid}","data":{"final":12,"events":[)"
           R"({"seq":4,"kind":"blob.added","subject":"again","payload":{},"at":"t1"},)"
           R"({"seq":9,"kind":"x.new","subject":"s9","payload":[1],"at":"t2"}]}})");
  DiarySummary sum;
  ASSERT_TRUE(syncer_.Diary(ctx_, sum));
  // The count covers events received, so the duplicate with sequence 4 is included.
  EXPECT_EQ(sum.Events, 2);
  EXPECT_EQ(sum.Cursor, 10);
  EXPECT_EQ(sum.ServerSeq, 12);
  // The row stored first wins; the second arrival of sequence 4 does not overwrite its subject.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM diary_events WHERE seq = 4 AND subject = 'first'"), 1);
  // Sequence 9 is below the cursor but was not in the index, so it is added, with an array as
  // payload and a kind the other tests do not use.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM diary_events WHERE seq = 9 AND payload = '[1]'"), 1);
  EXPECT_EQ(db_->StateInt(ctx_, index::kStateDiaryCursor), 10);
  EXPECT_FALSE(backend().LibrarySnapshot().acks.contains(runner_.runner_id));
  EXPECT_TRUE(progress_.Lines().empty());

  // An acknowledgement that fails leaves the advanced cursor in the summary and the index.
  backend().EditLibrary([](devcloud::Library& lib) {
    // With the cursor at 10, only entries 11 to 15 are new, which gives the 5 events and the
    // cursor 15 expected below.
    for (int n = 1; n <= 15; ++n) lib.diary.push_back(devcloud::DiaryEntry{n, "k", "s", {}, "t"});
  });
  devcloud::Rule rule;
  rule.plugin = "diary";
  rule.action = "ack";
  rule.error = "ack refused";
  backend().AddRule(rule);
  sum = {};
  Status st = syncer_.Diary(ctx_, sum);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "ack refused");
  EXPECT_EQ(sum.Cursor, 15);
  EXPECT_EQ(sum.Events, 5);
  // The cursor is stored before the acknowledgement goes out, so a refused acknowledgement does
  // not move the reading position back.
  EXPECT_EQ(db_->StateInt(ctx_, index::kStateDiaryCursor), 15);
}

TEST_F(SyncerTest, RunDoesHelloAnnouncePullDiaryInOrder) {
  AddFiles(0, 2);
  backend().EditLibrary([](devcloud::Library& lib) {
    lib.diary.push_back({1, "blob.added", "s", {}, "t"});
  });
  Result res;
  ASSERT_TRUE(syncer_.Run(ctx_, res));
  EXPECT_EQ(res.Runner.ID, runner_.runner_id);
  EXPECT_EQ(res.ServerSeq, 1);
  EXPECT_EQ(res.Announce.Added, 2);
  EXPECT_FALSE(res.Pull) << "no inbox, no pull";
  EXPECT_EQ(res.Diary.Cursor, 1);
  // An absent pull leaves its key out of the JSON altogether instead of writing null.
  EXPECT_FALSE(ToJSON(res).contains("pull"));

  // With an inbox the pull runs after announce; its error ends the pass before the diary.
  // This inbox does not exist, so the pull fails once announce has run.
  syncer_.Inbox = "/photos/inbox";
  // This entry is there to expose a diary step that runs by mistake: it would move the stored
  // cursor from 1 to 2.
  backend().EditLibrary([](devcloud::Library& lib) {
    lib.diary.push_back({2, "blob.added", "s", {}, "t"});
  });
  // One new file makes this pass add 1, which tells its announce summary apart from the 2 that res
  // still holds from the first pass.
  AddFiles(2, 3);
  Status st = syncer_.Run(ctx_, res);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "inbox /photos/inbox is not inside any root; run `mirevo-runner config inbox <path>` "
            "again");
  // The pull summary is present although the pull failed, so a caller can tell a pull that was
  // tried from one that was not; Complete marks the difference from success.
  ASSERT_TRUE(res.Pull);
  EXPECT_FALSE(res.Pull->Complete);
  EXPECT_EQ(res.Announce.Added, 1);
  EXPECT_EQ(db_->PendingAddedCount(ctx_), 0) << "announce ran first";
  EXPECT_EQ(db_->StateInt(ctx_, index::kStateDiaryCursor), 1) << "the diary did not run";

  // A failed hello leaves an empty result.
  ASSERT_TRUE(backend().Revoke(runner_.runner_id));
  // res still carries the runner and pull of the previous pass, so the empty values below show
  // that Run clears it even when the first step fails.
  st = syncer_.Run(ctx_, res);
  ASSERT_FALSE(st);
  EXPECT_EQ(res.Runner.ID, "");
  EXPECT_FALSE(res.Pull);
}

TEST(DiaryLinesTest, DescribesKnownKindsInKindOrder) {
  DiarySummary s;
  // The kinds are given out of order on purpose; the map sorts them, and the lines must follow
  // that order. A kind without a description, such as zz.custom, is printed under its own name.
  s.ByKind = {{"runner.capacity.short", 1}, {"blob.added", 3},         {"blob.trashed", 2},
              {"blob.restored", 4},         {"blob.replica.added", 5}, {"zz.custom", 6}};
  EXPECT_THAT(DiaryLines(s),
              ElementsAreArray({"blobs novos na conta: 3", "réplicas registradas: 5",
                                "blobs restaurados na conta: 4",
                                "blobs marcados como apagados na conta (nada apagado do disco no "
                                "R1): 2",
                                "avisos de espaço insuficiente: 1", "zz.custom: 6"}));
  EXPECT_TRUE(DiaryLines(DiarySummary{}).empty());
}

TEST(ResultJSONTest, KeysInFieldOrderWithOptionalMembersLeftOut) {
  Result r;
  r.Runner = cloud::RunnerInfo{"r1", "box", "linux/amd64", "vault", "v", 9};
  r.Channel = "runner.r1";
  r.ServerSeq = 12;
  r.Capacity = cloud::Capacity{1, 2, 3, true};
  r.Announce = AnnounceSummary{5, 1, 2, Paused{7, 6}};
  r.Diary.ByKind["blob.added"] = 2;
  r.Diary.Events = 2;
  // Indent -1 prints on a single line, so the comparison covers key order and spelling too. The
  // runner and capacity objects use camel case while the summaries use underscores, and the unset
  // pull leaves no key.
  EXPECT_EQ(base::DumpJSON(ToJSON(r), -1),
            R"({"runner":{"id":"r1","name":"box","platform":"linux/amd64","role":"vault",)"
            R"("version":"v","diarySeq":9},"channel":"runner.r1","server_seq":12,)"
            R"("capacity":{"libraryBytes":1,"requiredBytes":2,"freeBytes":3,"fits":true},)"
            R"("announce":{"added":5,"lost":1,"batches":2,"paused":{"pending":7,"threshold":6}},)"
            R"("diary":{"events":2,"by_kind":{"blob.added":2},"cursor":0,"server_seq":0}})");

  PullSummary p;
  p.Listed = 3;
  p.DiskFull = DiskFull{"h", "a.jpg", 10, 4, 8, "/in"};
  r.Pull = p;
  r.Announce.Paused.reset();
  // An empty summary drops by_kind but keeps its zero counters, as the expected text below shows.
  r.Diary = {};
  const std::string j = base::DumpJSON(ToJSON(r), -1);
  // Only the part from announce onwards is compared. The announce inside pull is the pull's own
  // summary and stays at zero, while the outer one keeps 5, 1 and 2 without its paused member.
  EXPECT_NE(j.find(R"("announce":{"added":5,"lost":1,"batches":2},"pull":{"listed":3,)"
                   R"("downloaded":0,"already_local":0,"hash_mismatch":0,"size_mismatch":0,)"
                   R"("failed":0,"remaining":0,"bytes":0,"complete":false,"disk_full":)"
                   R"({"sha256":"h","name":"a.jpg","need":10,"free":4,"reserve":8,"path":"/in"},)"
                   R"("announce":{"added":0,"lost":0,"batches":0}},"diary":{"events":0,)"
                   R"("cursor":0,"server_seq":0}})"),
            std::string::npos)
      << j;
}

}  // namespace
}  // namespace mirevo::cloudsync
