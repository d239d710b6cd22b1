#include "logfile/logfile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"
#include "base/fake_clock.h"
#include "testing/scoped_tz.h"
#include "testing/temp_dir.h"

namespace mirevo::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Records what it is given; fails or writes short on demand.
struct FakeWriter final : Writer {
  base::Result<std::size_t> Write(std::string_view p) override {
    if (fail) return base::Fail(base::Error("disk full"));
    if (short_by > 0) return p.size() - short_by;
    writes.emplace_back(p);
    return p.size();
  }
  bool fail = false;
  std::size_t short_by = 0;
  std::vector<std::string> writes;
};

using mirevo::testing::ScopedTZ;

constexpr std::string_view kToken = "rt_9f8e7d6c5b4a";

TEST(Redactor, HidesSecretsAndSignedQueryStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hello rt_9f8e7d6c5b4a, put https://blobs.example/up/a.jpg?X-Sig=abc&exp=9 now",
       "hello [redacted], put https://blobs.example/up/a.jpg?[redacted] now"},
      {"no query: https://blobs.example/up/a.jpg stays",
       "no query: https://blobs.example/up/a.jpg stays"},
      {"twice rt_9f8e7d6c5b4art_9f8e7d6c5b4a", "twice [redacted][redacted]"},
      // A quote ends the query string; the upper-case scheme is not an address to the pattern.
      {R"(url="http://h:8080/p?a=1" 'https://h/q?b' HTTPS://h/x?y)",
       R"(url="http://h:8080/p?[redacted]" 'https://h/q?[redacted]' HTTPS://h/x?y)"},
      {"two http://a/?x http://b/c?y\tend", "two http://a/?[redacted] http://b/c?[redacted]\tend"},
      {"other-secret and the token rt_9f8e7d6c5b4a", "[redacted] and the token [redacted]"},
  };
  FakeWriter w;
  Redactor r(w, {"", std::string(kToken), "other-secret"});
  for (const auto& c : cases) {
    w.writes.clear();
    auto n = r.Write(c.in);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, c.in.size()) << c.in;  // the caller's count, not the rewritten one
    EXPECT_THAT(w.writes, ElementsAre(c.want));
  }
}

TEST(Redactor, ReportsAFailedOrShortWrite) {
  FakeWriter w;
  Redactor r(w, {std::string(kToken)});
  w.fail = true;
  auto n = r.Write("a line\n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "disk full");
  w.fail = false;
  w.short_by = 1;
  n = r.Write("a line\n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "short write");
}

class TimestampWriterTest : public ::testing::Test {
 protected:
  // 2026-09-29 14:35:27 UTC, shown two hours east of UTC.
  ScopedTZ tz_{"XST-2"};
  base::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 9 / 29} + 14h + 35min +
                         27s};
  FakeWriter w_;
  TimestampWriter ts_{w_, clock_};
};

TEST_F(TimestampWriterTest, StampsEachCompleteLine) {
  ASSERT_TRUE(ts_.Write("abc"));
  EXPECT_TRUE(w_.writes.empty());
  auto n = ts_.Write("def\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  clock_.Advance(1s);
  ASSERT_TRUE(ts_.Write("one\ntwo\nthr"));
  EXPECT_THAT(w_.writes,
              ElementsAre("2026-09-29T16:35:27+02:00 abcdef\n", "2026-09-29T16:35:28+02:00 one\n",
                          "2026-09-29T16:35:28+02:00 two\n"));
  w_.writes.clear();
  ASSERT_TRUE(ts_.Flush());
  EXPECT_THAT(w_.writes, ElementsAre("2026-09-29T16:35:28+02:00 thr\n"));
  ASSERT_TRUE(ts_.Flush());  // nothing pending: nothing written
  EXPECT_EQ(w_.writes.size(), 1u);
}

TEST_F(TimestampWriterTest, AFailedLineStaysForTheNextWrite) {
  w_.fail = true;
  auto n = ts_.Write("lost?\n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "disk full");
  w_.fail = false;
  ASSERT_TRUE(ts_.Write("next\n"));
  EXPECT_THAT(w_.writes,
              ElementsAre("2026-09-29T16:35:27+02:00 lost?\n", "2026-09-29T16:35:27+02:00 next\n"));

  // Flush drops what it could not write, and says so.
  ASSERT_TRUE(ts_.Write("partial"));
  w_.fail = true;
  EXPECT_FALSE(ts_.Flush());
  w_.fail = false;
  ASSERT_TRUE(ts_.Flush());
  EXPECT_EQ(w_.writes.size(), 2u);
}

// A destination that keeps failing (a full disk) must not make the writer hold every line
// ever logged: the newest lines within the cap survive, and the loss is said once.
TEST_F(TimestampWriterTest, ALastingFailureKeepsOnlyTheNewestLinesWithinTheCap) {
  w_.fail = true;
  constexpr int kLines = 30000;  // about 3 MiB
  for (int i = 0; i < kLines; ++i) {
    EXPECT_FALSE(ts_.Write(fmt::format("line {:06} {}\n", i, std::string(86, 'x'))));
  }
  w_.fail = false;
  ASSERT_TRUE(ts_.Write("back\n"));
  ASSERT_GE(w_.writes.size(), 3u);
  EXPECT_THAT(w_.writes.front(),
              ::testing::MatchesRegex("2026-09-29T16:35:27\\+02:00 log: [0-9]+ bytes of earlier "
                                      "lines dropped: the log could not be written\n"));
  const std::string stamp = "2026-09-29T16:35:27+02:00 ";
  std::size_t kept = 0;
  for (std::size_t i = 1; i < w_.writes.size(); ++i) {
    ASSERT_TRUE(w_.writes[i].starts_with(stamp)) << w_.writes[i];  // whole lines only
    kept += w_.writes[i].size() - stamp.size();
  }
  EXPECT_LE(kept, TimestampWriter::kMaxPendingBytes);
  EXPECT_TRUE(w_.writes[1].starts_with(stamp + "line ")) << w_.writes[1];
  EXPECT_EQ(w_.writes[w_.writes.size() - 2].substr(stamp.size(), 11), "line 029999");
  EXPECT_EQ(w_.writes.back(), stamp + "back\n");
}

// A long line is shortened, not dropped, and nothing claims the log could not be written: a
// backend cannot keep its failures out of the log by making them long. The cut falls at a
// character boundary, and a line that arrives in pieces is cut the same way.
TEST_F(TimestampWriterTest, AnOverlongLineIsShortenedWithAMarkerNotDropped) {
  const std::string stamp = "2026-09-29T16:35:27+02:00 ";
  const std::size_t max = TimestampWriter::kMaxLineBytes;
  ASSERT_TRUE(ts_.Write(std::string(2 << 20, 'x') + "\nnext\n"));
  EXPECT_THAT(w_.writes, ElementsAre(stamp + std::string(max, 'x') +
                                         fmt::format(" … ({} bytes cut)\n", (2 << 20) - max),
                                     stamp + "next\n"));
  w_.writes.clear();

  // "é" is two bytes and the cap is even: after the leading "a" the cap falls inside one.
  std::string e;
  for (std::size_t i = 0; i < max; ++i) e += "é";
  ASSERT_TRUE(ts_.Write("a" + e.substr(0, 70000)));
  ASSERT_TRUE(ts_.Write(e.substr(70000, 50000)));
  EXPECT_TRUE(w_.writes.empty());
  ASSERT_TRUE(ts_.Write("zz\n"));
  ASSERT_EQ(w_.writes.size(), 1u);
  EXPECT_EQ(w_.writes[0], stamp + "a" + e.substr(0, max - 2) +
                              fmt::format(" … ({} bytes cut)\n", 120003 - (max - 1)));

  // So is an overlong open line at Flush.
  w_.writes.clear();
  ASSERT_TRUE(ts_.Write(std::string(max + 5, 'y')));
  ASSERT_TRUE(ts_.Flush());
  EXPECT_THAT(w_.writes, ElementsAre(stamp + std::string(max, 'y') + " … (5 bytes cut)\n"));
}

// A loss not yet reported when the program stops is reported by Flush.
TEST_F(TimestampWriterTest, FlushReportsALossNotYetReported) {
  w_.fail = true;
  for (int i = 0; i < 20000; ++i) EXPECT_FALSE(ts_.Write(std::string(99, 'x') + "\n"));
  w_.fail = false;
  ASSERT_TRUE(ts_.Flush());
  ASSERT_FALSE(w_.writes.empty());
  EXPECT_THAT(w_.writes.front(),
              ::testing::MatchesRegex("2026-09-29T16:35:27\\+02:00 log: [0-9]+ bytes of earlier "
                                      "lines dropped: the log could not be written\n"));
}

TEST_F(TimestampWriterTest, LinesFromManyThreadsAreNeverInterleaved) {
  constexpr int kThreads = 4, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        // Each line in three pieces, so an unlocked writer would mix them.
        const std::string id(1, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          (void)ts_.Write(id + id);
          (void)ts_.Write(id);
          (void)ts_.Write("\n");
        }
      });
    }
  }
  // Pieces of different threads may meet in `pending`, but every written line is stamped once
  // and ends in exactly one line feed.
  std::size_t bytes = 0;
  for (const auto& line : w_.writes) {
    ASSERT_TRUE(line.starts_with("2026-09-29T16:35:27+02:00 ")) << line;
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    bytes += line.size() - 26;
  }
  EXPECT_EQ(bytes, std::size_t{kThreads} * kLines * 4);
}

class LogFileTest : public ::testing::Test {
 protected:
  std::string Fill(const std::string& path, std::uint64_t size, char c) {
    std::ofstream(path, std::ios::binary) << std::string(size, c);
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(LogFileTest, RotatesOnlyAboveTheCapKeepingOneGeneration) {
  const std::string log = dir_.Sub("runner.log");
  Fill(log, kMaxLogBytes, 'a');
  ASSERT_TRUE(TrimIfLarge(log, kMaxLogBytes));
  EXPECT_EQ(fs::file_size(log), kMaxLogBytes);
  EXPECT_FALSE(fs::exists(log + ".1"));

  Fill(log + ".1", 5, 'o');  // an older generation is replaced
  Fill(log, kMaxLogBytes + 1, 'b');
  ASSERT_TRUE(TrimIfLarge(log, kMaxLogBytes));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log + ".1"), kMaxLogBytes + 1);
  EXPECT_FALSE(fs::exists(log + ".1.1"));

  EXPECT_TRUE(TrimIfLarge(dir_.Sub("absent.log"), 1));
  auto st = TrimIfLarge(dir_.Write("file", "x") + "/runner.log", 1);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("Not a directory"));
}

TEST_F(LogFileTest, OpenMakesPrivateDirectoryAndFileAndAppends) {
  ::umask(022);
  const std::string log = dir_.Sub("state/mirevo-runner/logs/runner.log");
  {
    auto f = Open(log, kMaxLogBytes);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->Write("first\n"));
  }
  EXPECT_EQ(testing::PermBits(dir_.Sub("state")), 0700u);
  EXPECT_EQ(testing::PermBits(dir_.Sub("state/mirevo-runner/logs")), 0700u);
  EXPECT_EQ(testing::PermBits(log), 0600u);
  {
    auto f = Open(log, kMaxLogBytes);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write("second\n"));
  }
  EXPECT_EQ(testing::ReadFile(log), "first\nsecond\n");

  // Opening trims: the old content moves to ".1" and the new log starts empty.
  {
    auto f = Open(log, 5);
    ASSERT_TRUE(f);
  }
  EXPECT_EQ(testing::ReadFile(log + ".1"), "first\nsecond\n");
  EXPECT_EQ(fs::file_size(log), 0u);

  auto bad = Open(dir_.Write("plain", "x") + "/runner.log", kMaxLogBytes);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::HasSubstr("Not a directory"));
}

// The watch command's stack: redaction, time stamps, the file.
TEST_F(LogFileTest, TheStackWritesRedactedStampedLines) {
  ScopedTZ tz("UTC0");
  base::FakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 9 / 29} + 14h);
  const std::string log = dir_.Sub("logs/runner.log");
  auto f = Open(log, kMaxLogBytes);
  ASSERT_TRUE(f);
  TimestampWriter ts(**f, clock);
  Redactor r(ts, {std::string(kToken)});
  base::CaptureSink console;
  WriterSink sink(r, console);
  sink.Line("hello token=rt_9f8e7d6c5b4a upload https://up.example/b/1?sig=s3cr3t&e=1");
  EXPECT_EQ(testing::ReadFile(log),
            "2026-09-29T14:00:00Z hello token=[redacted] upload "
            "https://up.example/b/1?[redacted]\n");
  EXPECT_TRUE(console.Lines().empty());

  // A line feed inside a value cannot start a second, unstamped line of its own.
  sink.Line("cloud failed: x\n2026-09-29T14:00:00Z watch: forged");
  EXPECT_EQ(testing::ReadFile(log),
            "2026-09-29T14:00:00Z hello token=[redacted] upload "
            "https://up.example/b/1?[redacted]\n"
            "2026-09-29T14:00:00Z cloud failed: x\\n2026-09-29T14:00:00Z watch: forged\n");
}

TEST(WriterSink, ReportsAFailedWriteOnTheFallback) {
  FakeWriter w;
  base::CaptureSink fallback;
  WriterSink sink(w, fallback);
  w.fail = true;
  sink.Line("watch: committed 3 files");
  EXPECT_THAT(fallback.Lines(),
              ElementsAre("log write failed: disk full: watch: committed 3 files"));
}

}  // namespace
}  // namespace mirevo::logfile
