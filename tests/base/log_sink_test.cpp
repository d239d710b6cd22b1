#include "base/log_sink.h"

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/capture_sink.h"

namespace mirevo::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lines from many tasks at once come out whole, each ended by exactly one line feed.
TEST(StreamSink, ConcurrentLinesStayWhole) {
  std::ostringstream out;
  StreamSink sink(out);
  constexpr int kTasks = 4;
  constexpr int kLines = 200;
  const std::string body(64, 'x');
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) sink.Line(std::to_string(t) + ":" + body);
      });
    }
  }
  std::istringstream in(out.str());
  std::multiset<std::string> got;
  for (std::string line; std::getline(in, line);) got.insert(line);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kTasks * kLines));
  for (int t = 0; t < kTasks; ++t) {
    EXPECT_EQ(got.count(std::to_string(t) + ":" + body), static_cast<std::size_t>(kLines)) << t;
  }
  EXPECT_EQ(out.str().back(), '\n');
}

// A value from outside (a backend's error text, a file name) cannot forge a line of its own.
TEST(StreamSink, ControlCharactersCannotStartALine) {
  std::ostringstream out;
  StreamSink sink(out);
  sink.Line("serve: hello failed: bad\nserve: listening on forged\x1b[2J");
  EXPECT_EQ(out.str(), "serve: hello failed: bad\\nserve: listening on forged\\x1b[2J\n");
}

TEST(AreaLog, PrefixesTheAreaAndToleratesNoSink) {
  CaptureSink sink;
  const AreaLog log(&sink, "watch");
  log("step: failed");
  log("");
  EXPECT_THAT(sink.Lines(), ElementsAre("watch: step: failed", "watch: "));
  EXPECT_EQ(sink.Text(), "watch: step: failed\nwatch: \n");

  const AreaLog none(nullptr, "watch");
  none("dropped");  // must neither crash nor reach any sink
  EXPECT_EQ(sink.Lines().size(), 2u);
  sink.Clear();
  EXPECT_THAT(sink.Lines(), IsEmpty());
}

}  // namespace
}  // namespace mirevo::base
