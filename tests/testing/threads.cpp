/*
 * Lets tests of blocking code wait on a known state rather than hang or sleep for a guessed time.
 * RunWithin runs a function on a worker thread and waits on a condition variable up to a limit. A
 * task can publish its ThreadId, which WaitUntilAsleep uses to poll that thread's state in procfs.
 */
#include "testing/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace mirevo::testing {

void RunWithin(std::chrono::seconds limit, std::string_view what, std::function<void()> fn) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  auto done = std::make_shared<Done>();
  std::thread worker([done, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(done->mu);
    done->finished = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  // The predicate also covers a worker that finished before this wait began, whose notification
  // nobody heard.
  if (!done->cv.wait_for(lock, limit, [&] { return done->finished; })) {
    std::fprintf(stderr, "deadlock: %.*s did not finish within %llds\n",
                 static_cast<int>(what.size()), what.data(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
  }
  lock.unlock();
  worker.join();
}

int ThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

bool WaitUntilAsleep(int tid) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const base::RealClock clock;
  const auto give_up = clock.Monotonic() + std::chrono::seconds(30);
  while (clock.Monotonic() < give_up) {
    std::ifstream in(stat);
    std::string line;
    if (!std::getline(in, line)) return true;  // the thread has ended
    // "tid (comm) S ...": the state follows the last ')', since comm may hold spaces.
    auto close = line.rfind(')');
    // In "12 (a b) S 1" the last ')' is at index 7 and the state at 9, hence close + 2. Only S,
    // interruptible sleep, counts.
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
      return true;
    std::this_thread::yield();
  }
  ADD_FAILURE() << "thread " << tid << " never blocked";
  return false;
}

}  // namespace mirevo::testing
