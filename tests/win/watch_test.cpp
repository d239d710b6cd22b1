// The ReadDirectoryChangesW backend on Win32: events for changed paths, registration errors, and
// Close while watchers are blocked on a full queue. Wine reports changes inside subdirectories of
// a recursive watch unreliably, so these tests change only entries directly in the root.
// windows-check sources: src/watch/backend_win.cpp src/watch/rdcw_parse.cpp src/watch/event.cpp
// windows-check sources: src/base/chan.cpp src/base/clock.cpp src/base/context.cpp src/base/error.cpp src/base/json.cpp
// windows-check sources: src/base/log_sink.cpp src/base/quote.cpp src/base/printable_ranges.cpp src/base/waitgroup.cpp

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "check.h"
#include "watch/backend.h"
#include "win_util.h"

namespace {

using mirevo::watch::Event;
using mirevo::wintest::TempDir;
using mirevo::wintest::WriteFileOrDie;
using namespace std::chrono_literals;

// The next event, or nullopt when none came within `wait`.
std::optional<Event> nextEvent(mirevo::watch::Backend& b, std::chrono::milliseconds wait) {
  const mirevo::base::RealClock clock;
  auto [ctx, cancel] = mirevo::base::WithTimeout(mirevo::base::Context::Background(), wait, clock);
  auto ev = b.Events().Recv(ctx);
  cancel();
  if (!ev || !ev->has_value()) return std::nullopt;
  return std::move(**ev);
}

}  // namespace

WIN_TEST(ReportsFilesChangedInTheRoot) {
  TempDir root;
  auto b = mirevo::watch::NewBackend({});
  REQUIRE(b->AddRoot(root.path()).has_value());
  REQUIRE(b->AddRoot(root.path()).has_value());  // already watched: no second watcher
  const auto cov = b->Coverage();
  CHECK_EQ(cov.Backend, std::string("ReadDirectoryChangesW"));
  CHECK_EQ(cov.Mode, std::string("full"));

  // The watcher's first read may not be issued yet when a file appears, and the system keeps
  // no changes from before it: write new files until one is reported (a minute at most).
  std::optional<Event> ev;
  for (int i = 0; i < 600 && !ev; ++i) {
    WriteFileOrDie(root.Sub(fmt::format("foto {}.jpg", i)), "x");
    ev = nextEvent(*b, 100ms);
  }
  REQUIRE(ev.has_value());
  CHECK(!ev->Rescan);
  CHECK(ev->Path.starts_with(root.Sub("foto ")));

  // A rename is two records, old name and new name; both are reported.
  while (nextEvent(*b, 200ms)) {
  }
  REQUIRE(::MoveFileW(mirevo::wintest::Wide(root.Sub("foto 0.jpg")).c_str(),
                      mirevo::wintest::Wide(root.Sub("nome novo ç.jpg")).c_str()));
  std::vector<std::string> seen;
  while (auto e = nextEvent(*b, 2000ms)) seen.push_back(e->Path);
  // Once each: a second watcher for the same root would report everything twice.
  auto times = [&](const std::string& p) { return std::count(seen.begin(), seen.end(), p); };
  CHECK_EQ(times(root.Sub("foto 0.jpg")), 1);
  CHECK_EQ(times(root.Sub("nome novo ç.jpg")), 1);

  CHECK(b->Close().has_value());
  CHECK(b->Close().has_value());
  CHECK(!b->AddRoot(root.path()).has_value());
}

WIN_TEST(RootsThatCannotBeWatchedAreRefused) {
  TempDir root;
  auto b = mirevo::watch::NewBackend({});
  CHECK(!b->AddRoot(root.Sub("missing")).has_value());

  // A plain file opens with the directory-listing right too; registration must refuse it
  // rather than start a watcher whose first read fails.
  const std::string file = root.Sub("file.txt");
  WriteFileOrDie(file, "x");
  auto st = b->AddRoot(file);
  REQUIRE(!st.has_value());
  CHECK_EQ(st.error().Errno(), ENOTDIR);
  CHECK(b->Close().has_value());
}

WIN_TEST(CloseReturnsWhileWatchersWaitForRoomInAFullQueue) {
  TempDir a, c;
  auto b = mirevo::watch::NewBackend({});
  REQUIRE(b->AddRoot(a.path()).has_value());
  REQUIRE(b->AddRoot(c.path()).has_value());
  // Nobody reads the queue: keep changing files until it is full, so the watchers block.
  const auto queue = b->Events();
  for (int i = 0; i < 20000 && queue.Len() < queue.Cap(); ++i) {
    WriteFileOrDie(a.Sub(fmt::format("a{}", i % 500)), "x");
    WriteFileOrDie(c.Sub(fmt::format("c{}", i % 500)), "x");
  }
  REQUIRE(queue.Len() == queue.Cap());
  // Returns only once both watchers have ended; a hang fails the run by its time limit.
  CHECK(b->Close().has_value());
}
