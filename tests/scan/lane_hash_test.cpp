#include "scan/lane_hash.h"

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/run_internal.h"
#include "scan/sha256_lanes.h"
#include "scan_testing.h"
#include "testing/temp_dir.h"

namespace mirevo::scan {
namespace {

using mirevo::testing::TempDir;

// Runs HashInLanes over `paths` in order, with `buf_size` bytes of buffer; the outcome of each
// file by path ("error: ..." for a failure). `after_read` acts on the file being read.
struct LaneRun {
  std::vector<std::string> paths;
  std::size_t buf_size = 64 * 1024;
  std::function<void(const std::string&, std::int64_t)> after_read;
  base::Context ctx = base::Context::Background();
  bool together = Sha256Lanes::Together();
  std::size_t read_cap = 0;  // when set, no read gives more than this many bytes

  std::map<std::string, std::string> outcomes;
  std::size_t taken = 0;

  void Run() {
    std::vector<std::byte> buf(buf_size);
    HashInLanes(
        ctx, buf,
        [&]() -> std::optional<LaneFile> {
          if (taken == paths.size()) return std::nullopt;
          const std::string p = paths[taken++];
          LaneFile f;
          f.seen = SeenAt(p);
          f.open = [p] { return InputFile::Open(p); };
          if (after_read) f.after_read = [this, p](std::int64_t n) { after_read(p, n); };
          if (read_cap > 0) {
            f.read = [this](InputFile& in, std::span<std::byte> into) {
              return in.Read(into.first(std::min(into.size(), read_cap)));
            };
          }
          f.finished = [this, p](base::Result<std::string> r) {
            EXPECT_FALSE(outcomes.contains(p)) << p << " finished twice";
            outcomes[p] = r ? *r : "error: " + r.error().Text();
            order.push_back(p);
          };
          return f;
        },
        together);
  }
  std::vector<std::string> order;  // paths in the order they finished
};

std::string hashFile(const std::string& p) {
  std::vector<std::byte> buf(4096);
  auto h = HashFile(p, SeenAt(p), buf);
  return h ? *h : "error: " + h.error().Text();
}

// Files of sizes around the block and buffer edges, in lanes of 16 KiB: every digest is the
// one HashFile gives, whichever files share the lanes.
TEST(HashInLanes, EveryFileGetsItsOwnDigest) {
  TempDir dir;
  std::mt19937 rng(3);
  LaneRun run;
  const std::size_t sizes[] = {0, 1, 63,        64, 65, 16 * 1024 - 1, 16'384, 16'385, 100'000,
                               7, 0, 1'000'003, 64, 5,  3 * 16'384,    70'000, 130,    250'000};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string content(sizes[i], '\0');
    for (char& c : content) c = static_cast<char>(rng());
    run.paths.push_back(dir.Write("f" + std::to_string(i), content));
  }
  run.Run();
  ASSERT_EQ(run.outcomes.size(), run.paths.size());
  std::vector<std::byte> buf(4096);
  for (const std::string& p : run.paths) {
    auto want = HashFile(p, SeenAt(p), buf);
    ASSERT_TRUE(want) << want.error().Text();
    EXPECT_EQ(run.outcomes[p], *want) << p;
  }
}

// A file that shrinks or grows while it is read is reported as changing; the files beside it
// in the other lanes, and the ones after it, are hashed as if nothing happened.
TEST(HashInLanes, AChangingFileFailsAloneAndTheOtherLaneGoesOn) {
  for (const bool grow : {false, true}) {
    TempDir dir;
    LaneRun run;
    run.paths = {dir.Write("changing", std::string(200'000, 'c')),
                 dir.Write("steady", std::string(300'000, 's')),
                 dir.Write("after", std::string(50'000, 'a'))};
    bool changed = false;
    run.after_read = [&](const std::string& p, std::int64_t) {
      if (p != run.paths[0] || changed) return;
      changed = true;
      if (grow) {
        dir.Write("changing", std::string(300'000, 'x'));
      } else {
        ASSERT_EQ(::truncate(p.c_str(), 100), 0);
      }
    };
    run.Run();
    EXPECT_EQ(run.outcomes[run.paths[0]], "error: " + ErrChanged().Text()) << grow;
    std::vector<std::byte> buf(4096);
    for (const std::string& p : {run.paths[1], run.paths[2]}) {
      EXPECT_EQ(run.outcomes[p], *HashFile(p, SeenAt(p), buf)) << p;
    }
  }
}

// Whatever fails to open, or is not the regular file seen, is reported at once and its lane
// takes the next file.
TEST(HashInLanes, FilesThatCannotBeReadAreReportedAndPassedOver) {
  TempDir dir;
  LaneRun run;
  const std::string gone = dir.Write("gone", "x");
  const std::string fifo = dir.Sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = dir.Write("good", "hello");
  run.paths = {gone, fifo, good};
  // The fifo was seen as a regular file of 5 bytes; "gone" disappears before it is opened.
  std::vector<std::byte> buf(64 * 1024);
  std::size_t taken = 0;
  std::map<std::string, std::string> outcomes;
  const Seen good_seen = SeenAt(good);
  std::filesystem::remove(gone);
  HashInLanes(base::Context::Background(), buf, [&]() -> std::optional<LaneFile> {
    if (taken == run.paths.size()) return std::nullopt;
    const std::string p = run.paths[taken++];
    LaneFile f;
    f.seen = good_seen;
    f.seen.id.reset();
    f.open = [p] { return InputFile::Open(p); };
    f.finished = [&, p](base::Result<std::string> r) {
      outcomes[p] = r ? *r : "error: " + r.error().Text();
    };
    return f;
  });
  EXPECT_EQ(outcomes[gone], "error: open " + gone + ": No such file or directory");
  EXPECT_EQ(outcomes[fifo], "error: " + ErrChanged().Text());
  EXPECT_EQ(outcomes[good], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
}

// Reads cut short at any size, in both ways of running the lanes: what was read but not
// yet hashed waits in front of the next read, and every digest is still right.
TEST(HashInLanes, ShortReadsGiveTheSameDigests) {
  TempDir dir;
  std::vector<std::string> paths;
  for (std::size_t size : {0, 100, 5'000, 70'001, 16 * 1024}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 % 253);
    paths.push_back(dir.Write("f" + std::to_string(size), content));
  }
  for (const bool together : {true, false}) {
    if (together && !Sha256Lanes::Together()) {
      std::cout << "[  SKIPPED ] lanes together: this processor has no SHA instructions\n";
      continue;
    }
    for (std::size_t cap : {1, 63, 64, 65, 100, 4097}) {
      LaneRun run;
      run.paths = paths;
      run.together = together;
      run.read_cap = cap;
      run.Run();
      for (const std::string& p : paths) {
        EXPECT_EQ(run.outcomes[p], hashFile(p))
            << p << " reads of " << cap << " together " << together;
      }
    }
  }
}

// A lane left idle because nothing was queued asks again on later rounds: files queued while
// a long one is read are hashed beside it, not after it.
TEST(HashInLanes, IdleLanesTakeFilesQueuedWhileALongOneIsRead) {
  TempDir dir;
  LaneRun run;
  run.paths = {dir.Write("long", std::string(4 << 20, 'l')), dir.Write("a", "a"),
               dir.Write("b", std::string(5000, 'b')), dir.Write("c", "c")};
  // What `next` gives, call after call: the long file, nothing once, then the short ones.
  std::vector<std::optional<std::string>> script = {run.paths[0], std::nullopt, run.paths[1],
                                                    run.paths[2], run.paths[3]};
  std::size_t calls = 0;
  std::vector<std::byte> buf(64 * 1024);
  HashInLanes(base::Context::Background(), buf, [&]() -> std::optional<LaneFile> {
    if (calls == script.size() || !script[calls]) {
      calls += calls < script.size() ? 1 : 0;
      return std::nullopt;
    }
    const std::string p = *script[calls++];
    LaneFile f;
    f.seen = SeenAt(p);
    f.open = [p] { return InputFile::Open(p); };
    f.finished = [&, p](base::Result<std::string> r) {
      run.outcomes[p] = r ? *r : "error: " + r.error().Text();
      run.order.push_back(p);
    };
    return f;
  });
  ASSERT_EQ(run.order.size(), 4u);
  EXPECT_EQ(run.order.back(), run.paths[0]) << "the short files waited for the long one";
  for (const std::string& p : run.paths) EXPECT_EQ(run.outcomes[p], hashFile(p)) << p;
}

// Cancelled while reading: the files in progress end with the context's error after the
// read that saw it, and no other file is taken.
TEST(HashInLanes, CancellationEndsTheFilesInProgressAndTakesNoMore) {
  TempDir dir;
  LaneRun run;
  for (int i = 0; i < 6; ++i) {
    run.paths.push_back(dir.Write("f" + std::to_string(i), std::string(1'000'000, 'z')));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  run.ctx = ctx;
  int reads = 0;
  run.after_read = [&, cancel = cancel](const std::string&, std::int64_t) {
    if (++reads == 2) cancel();
  };
  run.Run();
  EXPECT_EQ(run.taken, static_cast<std::size_t>(Sha256Lanes::kLanes));  // one per lane at the start
  EXPECT_EQ(reads, 2);
  ASSERT_EQ(run.outcomes.size(), run.taken);
  for (const auto& [p, outcome] : run.outcomes) EXPECT_EQ(outcome, "error: context canceled") << p;
}

}  // namespace
}  // namespace mirevo::scan
