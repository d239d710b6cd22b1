/*
 * Draws random bytes and UUIDs and checks their length, form and distinctness within one thread,
 * across threads and across a fork. The values cannot be predicted, so the tests compare sizes, a
 * pattern and separate draws with each other.
 */
#include "base/random.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mirevo::base {
namespace {

TEST(Random, BytesHaveTheLengthAskedAndDiffer) {
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
  Result<std::string> a = RandomBytes(16);
  Result<std::string> b = RandomBytes(16);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);  // equal only with probability 2^-128
  EXPECT_EQ(RandomBytes(100000)->size(), 100000u);
}

TEST(Random, UUIDv4IsCanonicalAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> id = NewUUIDv4();
    ASSERT_TRUE(id.has_value());
    // The fixed 4 is the version digit; [89ab] are the hex digits whose top two bits are 10, the
    // variant.
    EXPECT_THAT(*id, ::testing::MatchesRegex(
                         "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Random, UUIDsFromThreadsAtOnceAreAllDistinct) {
  constexpr int kThreads = 4, kEach = 200;
  // Sized before the threads start, so each one appends to its own element without a lock. The
  // inner scope joins them before the results are read.
  std::vector<std::vector<std::string>> made(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&made, t] {
        for (int i = 0; i < kEach; ++i) made[t].push_back(NewUUIDv4().value());
      });
    }
  }
  std::set<std::string> seen;
  for (auto& ids : made) seen.insert(ids.begin(), ids.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

#ifndef _WIN32
// A child forked without exec must not hand out the UUIDs its parent drew ahead of time.
TEST(Random, AForkedChildMakesOtherUUIDsThanItsParent) {
  ASSERT_TRUE(NewUUIDv4().has_value());  // the parent now holds bytes drawn ahead
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    auto id = NewUUIDv4();
    const bool ok = id && write(fds[1], id->data(), id->size()) == 36;
    // _exit keeps the child from running the parent's exit handlers or the remaining tests.
    _exit(ok ? 0 : 1);
  }
  // Unless the parent closes its own write end, read would never report end of file if the child
  // died early.
  close(fds[1]);
  std::string child(36, '\0');
  ssize_t got = 0;
  // A pipe read may return fewer bytes than asked for, so reading goes on until 36 have arrived.
  while (got < 36) {
    ssize_t n = read(fds[0], child.data() + got, static_cast<std::size_t>(36 - got));
    if (n <= 0) break;
    got += n;
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 36);
  EXPECT_NE(child, NewUUIDv4().value());
}
#endif

}  // namespace
}  // namespace mirevo::base
