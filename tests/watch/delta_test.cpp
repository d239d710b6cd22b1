/*
 * Checks which parts of a Delta make it dirty and the exact JSON text that Delta and Coverage turn
 * into. The values are built by hand and dumped with an indent of -1, which gives one line, so a
 * renamed key, a changed key order or a field that should have been left out shows up as a plain
 * string difference.
 */
#include "watch/delta.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "watch/event.h"

namespace mirevo::watch {
namespace {

TEST(Delta, DirtyOnlyForIndexChanges) {
  struct Case {
    const char* name;
    Delta d;
    bool dirty;
  };
  const Change c{"/r", "a", std::string(64, 'a'), 1};
  // Lists that report changed rows or a finished scan make a delta dirty. Aborted and recovered
  // roots and the Unstable and Held counts do not, so a pass that only waits for files to settle
  // reads as no change.
  Case cases[] = {
      {"empty", {}, false},
      {"entered", {.Entered = {c}}, true},
      {"left", {.Left = {c}}, true},
      {"changed", {.Changed = {c}}, true},
      {"moved", {.Moved = {{"/r", "a", "b", c.SHA256}}}, true},
      {"scanned", {.Scanned = {{"/r", 1, 2, 3}}}, true},
      {"aborted only", {.Aborted = {{"/r", "gone"}}}, false},
      {"recovered only", {.Recovered = {"/r"}}, false},
      {"unstable and held", {.Unstable = 4, .Held = 1}, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.d.Dirty(), tc.dirty) << tc.name;
}

TEST(Delta, JSONLeavesOutEmptyListsAndZeroCounts) {
  EXPECT_EQ(base::DumpJSON(base::Json(Delta{}), -1), "{}");

  Delta d;
  d.Moved.push_back({"/r", "a/x.jpg", "b/x.jpg", "ab"});
  // The size of 0 must still be written inside an entry; only counts and lists at the top level
  // are dropped when zero or empty.
  d.Entered.push_back({"/r", "n.txt", "cd", 0});
  d.Scanned.push_back({"/r", 0, 5, 0});
  d.Held = 2;
  EXPECT_EQ(base::DumpJSON(base::Json(d), -1),
            R"({"entered":[{"root":"/r","rel_path":"n.txt","sha256":"cd","size":0}],)"
            R"("moved":[{"root":"/r","from":"a/x.jpg","to":"b/x.jpg","sha256":"ab"}],)"
            R"("scanned":[{"root":"/r","hashed":0,"skipped":5,"marked_missing":0}],"held":2})");

  Delta e;
  e.Aborted.push_back({"/r", "root is empty"});
  e.Recovered.push_back("/s");
  e.Unstable = 3;
  EXPECT_EQ(
      base::DumpJSON(base::Json(e), -1),
      R"({"aborted":[{"root":"/r","error":"root is empty"}],"recovered":["/s"],"unstable":3})");
}

TEST(Coverage, JSONKeepsBackendAndModeOnly) {
  EXPECT_EQ(base::DumpJSON(base::Json(Coverage{.Backend = "inotify", .Mode = "full"}), -1),
            R"({"backend":"inotify","mode":"full"})");
  // Sets the fields that the value above left at their defaults, each to something non-empty, so
  // that none is dropped from the text.
  Coverage p{.Backend = "inotify",
             .Mode = "partial",
             .Reason = "why",
             .WatchedDirs = 2,
             .TotalDirs = 5,
             .Limit = 100,
             .Budget = 2,
             .Unwatched = {"/r/a"},
             .UnwatchedCount = 1};
  EXPECT_EQ(base::DumpJSON(base::Json(p), -1),
            R"({"backend":"inotify","mode":"partial","reason":"why","watched_dirs":2,)"
            R"("total_dirs":5,"limit":100,"budget":2,"unwatched":["/r/a"],"unwatched_count":1})");
}

}  // namespace
}  // namespace mirevo::watch
