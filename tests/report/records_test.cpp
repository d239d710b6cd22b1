/*
 * Pins the exact JSON text of the report records and how a watcher state is read back. Each record
 * is filled by hand, turned into base::Json by ToJSON and printed by WriteJSON to a stream or by
 * base::DumpJSON, where an indent of -1 gives one compact line. The text is compared with a
 * literal, so a renamed key, a moved member or a changed omission rule fails here.
 * ParseWatchStatus is tried on printed output, on loosely written input and on input it must
 * reject.
 */
#include "report/records.h"

#include <sstream>

#include <gtest/gtest.h>

#include "report/write_json.h"

namespace mirevo::report {
namespace {

// A failed write is recorded but the text is still returned, so the caller's comparison shows what
// was written. ASSERT_TRUE could not stand here, since it returns no value.
std::string render(const base::Json& j) {
  std::ostringstream out;
  EXPECT_TRUE(WriteJSON(out, j));
  return out.str();
}

TEST(WriteJSON, IndentsEscapesAndEndsWithLineFeed) {
  ScanResult r{"/data/<a&b>\u2028",
               "completed",
               3,
               4096,
               2,
               1,
               0,
               1.5,
               {{"image", 2, 4000}, {"other", 1, 96}}};
  EXPECT_EQ(render(ToJSON(r)), R"({
  "root": "/data/\u003ca\u0026b\u003e\u2028",
  "status": "completed",
  "files_seen": 3,
  "bytes_seen": 4096,
  "hashed": 2,
  "skipped": 1,
  "marked_missing": 0,
  "elapsed_seconds": 1.5,
  "by_kind": [
    {
      "Kind": "image",
      "Files": 2,
      "Bytes": 4000
    },
    {
      "Kind": "other",
      "Files": 1,
      "Bytes": 96
    }
  ]
}
)");
}

TEST(WriteJSON, ReportsStreamFailure) {
  std::ostringstream out;
  // With badbit set beforehand nothing can reach the stream, so even an empty object must give
  // false.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(WriteJSON(out, base::Json::object()));
}

TEST(Records, EmptyListsAreNullUnlessOmitted) {
  ScanResult aborted;
  aborted.Root = "/r";
  aborted.Status = "aborted";
  EXPECT_EQ(base::DumpJSON(ToJSON(aborted), -1),
            R"({"root":"/r","status":"aborted","files_seen":0,"bytes_seen":0,"hashed":0,)"
            R"("skipped":0,"marked_missing":0,"elapsed_seconds":0,"by_kind":null})");
  EXPECT_EQ(base::DumpJSON(ToJSON(Status{}), -1),
            R"({"roots":null,"total_files":0,"total_bytes":0,"total_missing":0})");
  // Positional values: the 2 is the missing count and {} the empty kind list, which prints as null
  // rather than [].
  EXPECT_EQ(base::DumpJSON(ToJSON(RootStatus{"/r", 0, 2, {}, 0, 0}), -1),
            R"({"path":"/r","last_scan_at":0,"missing":2,"by_kind":null,"total_files":0,)"
            R"("total_bytes":0})");
  // Every omit-when-empty member of the watcher state left out.
  WatchStatus stopped;
  // Backend stays unset on purpose: it is printed as "" and both times as 0, so these members are
  // kept even when empty, unlike the pid.
  stopped.State = "stopped";
  stopped.Mode = "full";
  EXPECT_EQ(base::DumpJSON(ToJSON(stopped), -1),
            R"({"state":"stopped","started_at":0,"updated_at":0,"backend":"","mode":"full"})");
}

TEST(Records, CloudStatusOmitsEmptyMembers) {
  CloudStatus c;
  c.Server = "wss://x";
  c.Role = "both";
  c.DeviceID = "dev";
  EXPECT_EQ(base::DumpJSON(ToJSON(c), -1),
            R"({"paired":false,"server":"wss://x","role":"both","device_id":"dev",)"
            R"("last_hello_at":0,"local_diary_seq":0,"pending_added":0,"pending_lost":0,)"
            R"("announced":0,"offline":false})");

  // Fills the members that were left out above; each must then appear at its own fixed place, not
  // at the end.
  c.Project = "p";
  c.RunnerID = "r";
  c.ServerDiarySeq = 9;
  c.Disk = DiskStatus{"/d", 100, 50};
  c.Offline = true;
  c.OfflineReason = "no route";
  c.Capacity = CloudFit{1, 2, 3, true};
  // Once the object is present, its zero counts and false flags are printed in full.
  c.Pull = PullStatus{"/in", 0, 0, 0, 0, 0, 4, false, false};
  EXPECT_EQ(base::DumpJSON(ToJSON(c), -1),
            R"({"paired":false,"server":"wss://x","project":"p","role":"both","device_id":"dev",)"
            R"("runner_id":"r","last_hello_at":0,"local_diary_seq":0,"server_diary_seq":9,)"
            R"("pending_added":0,"pending_lost":0,"announced":0,)"
            R"("disk":{"path":"/d","capacity_bytes":100,"free_bytes":50},"offline":true,)"
            R"("offline_reason":"no route",)"
            R"("capacity":{"library_bytes":1,"required_bytes":2,"free_bytes":3,"fits":true},)"
            R"("pull":{"inbox":"/in","last_at":0,"downloaded":0,"hash_mismatch":0,)"
            R"("size_mismatch":0,"failed":0,"remaining":4,"complete":false,"disk_full":false}})");
}

// Sets every member that is omitted when empty. One left at its default would survive the round
// trip even if the parser dropped it, so a new member needs a value here too. The numbers all
// differ, which exposes swapped fields.
WatchStatus fullWatch() {
  WatchStatus w;
  w.State = "running";
  w.PID = 77;
  w.StartedAt = 100;
  w.UpdatedAt = 200;
  w.Backend = "inotify";
  w.Mode = "partial";
  w.Reason = "watch limit";
  w.WatchedDirs = 10;
  w.TotalDirs = 12;
  w.Limit = 8192;
  w.Budget = 7000;
  w.Unwatched = {"a/b", "c"};
  w.UnwatchedCount = 2;
  w.UnavailableRoots = {{"/mnt/x", "no such file"}};
  w.LastBatchAt = 150;
  w.Paused = WatchPaused{5, 3, 160};
  w.CloudError = "offline";
  return w;
}

TEST(WatchStatusJSON, RoundTripsInFieldOrder) {
  const WatchStatus w = fullWatch();
  const std::string text = base::DumpJSON(ToJSON(w), 2);
  auto back = ParseWatchStatus(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, w);
  EXPECT_EQ(base::DumpJSON(ToJSON(w), -1),
            R"({"state":"running","pid":77,"started_at":100,"updated_at":200,)"
            R"("backend":"inotify","mode":"partial","reason":"watch limit","watched_dirs":10,)"
            R"("total_dirs":12,"limit":8192,"budget":7000,"unwatched":["a/b","c"],)"
            R"("unwatched_count":2,"unavailable_roots":[{"root":"/mnt/x","error":"no such file"}],)"
            R"("last_batch_at":150,"paused":{"pending":5,"threshold":3,"at":160},)"
            R"("cloud_error":"offline"})");
}

TEST(WatchStatusJSON, ReadingIsLenient) {
  // Keys match in any letter case, an unknown key is ignored, a null list reads as empty and
  // absent members keep their defaults.
  auto w = ParseWatchStatus(
      R"({"STATE":"stopped","Pid":5,"extra":{"x":1},"unwatched":null,"Paused":{"AT":3}})");
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(w->State, "stopped");
  EXPECT_EQ(w->PID, 5);
  EXPECT_TRUE(w->Unwatched.empty());
  ASSERT_TRUE(w->Paused);
  EXPECT_EQ(w->Paused->At, 3);
}

TEST(WatchStatusJSON, BadInput) {
  // In turn: no JSON at all, a top level that is not an object, then wrong types at the top and
  // inside nested values. A fraction such as 1.5 is refused for an integer, not rounded.
  for (std::string_view bad : {"", "[1]", "{\"pid\":\"x\"}", "{\"pid\":1.5}", "{\"unwatched\":[1]}",
                               "{\"unavailable_roots\":[{\"root\":2}]}", "{\"paused\":[]}"}) {
    EXPECT_FALSE(ParseWatchStatus(bad)) << bad;
  }
}

}  // namespace
}  // namespace mirevo::report
