/*
 * Checks the text and JSON that the report printers write for a scan, a status and a cloud size
 * estimate. The tests fill the structs by hand, print them into a string stream and compare either
 * the whole output or the one fragment that matters. Status text goes through printStatusText,
 * which takes its time formatter as an argument, so fakeTime can stand in for real dates; status
 * JSON goes through PrintStatus. Fields left unset keep their defaults, and those decide which
 * sections and lines appear.
 */
#include "report/print.h"

#include <sstream>

#include <gtest/gtest.h>

#include "report/print_status.h"

namespace mirevo::report {
namespace {

// Turns 1700 into "T1700", which keeps the expected text free of time zones and date formats.
// Where the output says "never", the printer has dealt with a zero itself instead of showing "T0".
std::string fakeTime(std::int64_t t) { return "T" + std::to_string(t); }

TEST(PrintScan, TextAndJSON) {
  // 1536 bytes print as 1.5 KiB. 2.25 is exact in binary, so rounding to one decimal is a tie that
  // goes to the even digit, giving 2.2s and not 2.3s. The two kinds differ in name length and
  // count width to show that the columns still line up.
  ScanResult r{"/photos", "completed", 3,
               1536,      2,           1,
               4,         2.25,        {{"image", 2, 1048576}, {"document", 12345, 10}}};
  std::ostringstream text;
  ASSERT_TRUE(PrintScan(text, r, false));
  EXPECT_EQ(text.str(),
            "scan /photos: completed\n"
            "  files seen: 3 (1.5 KiB)\n"
            "  hashed: 2, skipped (unchanged): 1, marked missing: 4\n"
            "  elapsed: 2.2s\n"
            "  image         2 files     1.0 MiB\n"
            "  document  12345 files        10 B\n");

  std::ostringstream json;
  // An empty kind list is written as null, not as an empty array.
  ASSERT_TRUE(PrintScan(json, ScanResult{"/x", "aborted", 0, 0, 0, 0, 0, 0, {}}, true));
  EXPECT_EQ(json.str().back(), '\n');
  EXPECT_NE(json.str().find("\"by_kind\": null"), std::string::npos);
}

TEST(PrintStatus, RootsAndTotalsOnly) {
  Status s;
  // The second value is the last scan time and the third the missing count: /a has 0 and 1,
  // printed as "never" and "missing: 1".
  s.Roots = {RootStatus{"/a", 0, 1, {}, 0, 0},
             RootStatus{"/b", 1700, 0, {{"video", 1, 2048}}, 1, 2048}};
  // Set by hand to agree with the two roots: 0 + 1 files, 0 + 2048 bytes, 1 + 0 missing.
  s.TotalFiles = 1;
  s.TotalBytes = 2048;
  s.TotalMissing = 1;
  std::ostringstream out;
  printStatusText(out, s, fakeTime);
  EXPECT_EQ(out.str(),
            "/a\n"
            "  files: 0 (0 B), missing: 1, last scan: never\n"
            "/b\n"
            "  files: 1 (2.0 KiB), missing: 0, last scan: T1700\n"
            "  video         1 files     2.0 KiB\n"
            "total: 1 files (2.0 KiB), 1 missing\n");
}

TEST(PrintStatus, OnlineCloudWithPullDiskCapacityAndFullWatch) {
  Status s;
  // Project stays unset and prints as "(not configured)". DeviceID is set, yet the text shows only
  // the runner id.
  CloudStatus c;
  c.Paired = true;
  c.Server = "wss://rt";
  c.Role = "vault";
  c.DeviceID = "d";
  c.RunnerID = "run-1";
  c.LastHelloAt = 50;
  c.LocalDiarySeq = 7;
  c.ServerDiarySeq = 9;
  c.PendingAdded = 3;
  c.PendingLost = 1;
  c.Announced = 40;
  // After the inbox and the pass time come downloaded, failed hash, size mismatch, failed and
  // remaining. The closing flags true, false give a plain "8 still to download"; the offline test
  // passes false, true and gets "at least 4" and "stopped: disk full".
  c.Pull = PullStatus{"/inbox", 60, 5, 1, 2, 3, 8, true, false};
  // Total comes before free: 2048 and 1024 print as "1.0 KiB free of 2.0 KiB".
  c.Disk = DiskStatus{"/home", 2048, 1024};
  // Library size 1024 and required size 4096 print as 1.0 KiB and 4.0 KiB; the final false selects
  // "does NOT fit".
  c.Capacity = CloudFit{1024, 4096, 1024, false};
  s.Cloud = c;
  WatchStatus w;
  w.State = "running";
  w.PID = 42;
  w.UpdatedAt = 70;
  w.Backend = "inotify";
  w.Mode = "full";
  s.Watch = w;
  std::ostringstream out;
  printStatusText(out, s, fakeTime);
  EXPECT_EQ(out.str(),
            "total: 0 files (0 B), 0 missing\n"
            "cloud\n"
            "  paired: yes\n"
            "  server: wss://rt\n"
            "  project: (not configured)\n"
            "  role: vault\n"
            "  runner id: run-1\n"
            "  last hello: T50\n"
            "  diary seq: 7 local / 9 server\n"
            "  pending announce: 3 hashes to add, 1 to report lost\n"
            "  announced: 40 hashes\n"
            "  inbox: /inbox\n"
            "  pull: last pass T60: 5 downloaded, 1 failed hash check, 2 size mismatch, 3 failed "
            "to download (retried next pass)\n"
            "  pull: 8 still to download\n"
            "  disk (/home): 1.0 KiB free of 2.0 KiB\n"
            "  library: 1.0 KiB, required with headroom: 4.0 KiB — does NOT fit (warning only)\n"
            "watch\n"
            "  state: running (pid 42, last update T70)\n"
            "  coverage: full via inotify\n");
}

TEST(PrintStatus, OfflineCloudAndPartialStoppedWatch) {
  Status s;
  // RunnerID is unset here, and unlike a missing project its line is left out altogether.
  CloudStatus c;
  c.Server = "wss://rt";
  c.Project = "proj";
  c.Role = "both";
  c.LocalDiarySeq = 2;
  c.Offline = true;
  c.Pull = PullStatus{"", 0, 0, 0, 0, 0, 4, false, true};
  s.Cloud = c;
  WatchStatus w;
  w.State = "stopped";
  // A zero update time goes through the formatter and prints as "T0", while the unset last hello
  // prints as "never".
  w.UpdatedAt = 0;
  w.Backend = "inotify";
  w.Mode = "partial";
  w.Reason = "watch limit reached";
  w.WatchedDirs = 5;
  w.TotalDirs = 9;
  w.Unwatched = {"x/y", "z"};
  // The count covers more branches than the list names: 4 in all with 2 listed gives "... and 2
  // more".
  w.UnwatchedCount = 4;
  w.UnavailableRoots = {{"/mnt/usb", "no such file or directory"}};
  w.LastBatchAt = 90;
  // In order: pending removals, the threshold, and the time of the pause, printed as T95.
  w.Paused = WatchPaused{120, 100, 95};
  w.CloudError = "dial failed";
  s.Watch = w;
  std::ostringstream out;
  printStatusText(out, s, fakeTime);
  EXPECT_EQ(out.str(),
            "total: 0 files (0 B), 0 missing\n"
            "cloud\n"
            "  paired: no (run `mirevo-runner pair`)\n"
            "  server: wss://rt\n"
            "  project: proj\n"
            "  role: both\n"
            "  last hello: never\n"
            "  diary seq: 2 local (server unknown: offline)\n"
            "  pending announce: 0 hashes to add, 0 to report lost\n"
            "  announced: 0 hashes\n"
            "  inbox: not configured (run `mirevo-runner config inbox <path>`)\n"
            "  pull: last pass never: 0 downloaded, 0 failed hash check, 0 size mismatch, 0 "
            "failed to download (retried next pass)\n"
            "  pull: at least 4 still to download — stopped: disk full\n"
            "  offline: no network (local state only)\n"
            "watch\n"
            "  state: stopped (T0)\n"
            "  coverage: PARTIAL via inotify — watch limit reached\n"
            "  watched 5 of 9 directories; 4 branches not watched, picked up only by `scan` or "
            "the safety-net rescan:\n"
            "    x/y\n"
            "    z\n"
            "    ... and 2 more\n"
            "  root unavailable: /mnt/usb (no such file or directory) — nothing marked missing\n"
            "  last batch: T90\n"
            "  announce paused by the server at T95: 120 pending removals over the threshold of "
            "100 — confirm in the web app\n"
            "  cloud: dial failed (will retry)\n");
}

// Backend texts kept by an older version may hold control characters: each stays on its line.
TEST(PrintStatus, BackendTextsCannotAddLines) {
  Status s;
  CloudStatus c;
  c.Offline = true;
  // Printed raw, the part after the newline would look just like the watch section's own state
  // line. Escaped, each control byte becomes visible characters, so ESC turns into the four
  // characters \x1b.
  c.OfflineReason = "a\x1b[2J\n  state: running\rb";
  s.Cloud = c;
  WatchStatus w;
  w.State = "stopped";
  w.CloudError = "c\x1b[31m\n  state: running\r";
  s.Watch = w;
  std::ostringstream out;
  printStatusText(out, s, fakeTime);
  EXPECT_NE(out.str().find("  offline: a\\x1b[2J\\n  state: running\\rb (local state only)\n"),
            std::string::npos)
      << out.str();
  EXPECT_TRUE(out.str().ends_with("  cloud: c\\x1b[31m\\n  state: running\\r (will retry)\n"))
      << out.str();
  // Searches the whole output, so a raw control byte in another line would fail the test too.
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
  EXPECT_EQ(out.str().find('\r'), std::string::npos);
}

TEST(PrintStatus, JSONOmitsAbsentSections) {
  std::ostringstream out;
  // Absent cloud and watch sections have no key at all, whereas the empty root list is still
  // written, as null.
  ASSERT_TRUE(PrintStatus(out, Status{}, true));
  EXPECT_EQ(out.str(),
            "{\n  \"roots\": null,\n  \"total_files\": 0,\n  \"total_bytes\": 0,\n"
            "  \"total_missing\": 0\n}\n");
}

TEST(Estimate, BuildAndPrint) {
  Estimate e = BuildEstimate(0, 10485760);
  // 25600 + 1536 + 1536 bytes, the three parts that the text shows as 25.0, 1.5 and 1.5 KiB.
  EXPECT_EQ(e.PerItemBytes, 28672);
  EXPECT_EQ(e.CloudBytes, 0);
  EXPECT_EQ(e.ReductionPercent, 0);
  std::ostringstream out;
  ASSERT_TRUE(PrintEstimate(out, e, false));
  // With no eligible items the cloud size is 0, and the factor equals the local size itself, as if
  // divided by 1.
  EXPECT_EQ(out.str(),
            "cloud footprint estimate\n"
            "  eligible items (image+video): 0\n"
            "  per item: 28.0 KiB (thumbnail 25.0 KiB + vector 1.5 KiB + metadata 1.5 KiB)\n"
            "  estimated cloud size: 0 B\n"
            "  local originals: 10.0 MiB\n"
            "  reduction: 0.00% of local size (10485760x smaller)\n");

  // 100 items of 28672 bytes make 2867200, or 2.7 MiB. Against 1 GiB that is 0.267 percent, shown
  // as 0.27%, and a factor of 374.49, shown as 374x.
  e = BuildEstimate(100, 1 << 30);
  EXPECT_EQ(e.CloudBytes, 2867200);
  EXPECT_DOUBLE_EQ(e.ReductionPercent, 2867200.0 * 100 / (1 << 30));
  out.str("");
  ASSERT_TRUE(PrintEstimate(out, e, false));
  EXPECT_NE(out.str().find("  estimated cloud size: 2.7 MiB\n  local originals: 1.0 GiB\n"
                           "  reduction: 0.27% of local size (374x smaller)\n"),
            std::string::npos)
      << out.str();

  out.str("");
  // With no local bytes there is nothing to compare against, so the reduction line is dropped.
  ASSERT_TRUE(PrintEstimate(out, BuildEstimate(0, 0), false));
  EXPECT_EQ(out.str().find("reduction"), std::string::npos);

  out.str("");
  // Two items take 2 * 28672 = 57344 bytes, exactly the local size. The result is 100, because the
  // percentage is the cloud's share of the local size and not the space saved.
  ASSERT_TRUE(PrintEstimate(out, BuildEstimate(2, 57344), true));
  EXPECT_EQ(out.str(),
            "{\n  \"eligible_items\": 2,\n  \"per_item_bytes\": 28672,\n  \"cloud_bytes\": 57344,\n"
            "  \"local_bytes\": 57344,\n  \"reduction_percent\": 100\n}\n");
}

}  // namespace
}  // namespace mirevo::report
