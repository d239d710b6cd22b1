#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace mirevo::testing {

// Runs `fn` on its own thread and waits for it. When it has not finished after `limit`, the
// scenario is taken to be deadlocked: the test program reports `what` and aborts, since a
// deadlocked thread can be neither joined nor left behind.
void RunWithin(std::chrono::seconds limit, std::string_view what, std::function<void()> fn);

// The kernel's id of the calling thread.
int ThreadId();

// Waits until thread `tid` of this process is asleep in the kernel (blocked on a lock, a
// condition or I/O) or has ended. Tests use it to know that a task has reached a blocking
// wait before they act. Fails the current test and returns false after 30 seconds.
bool WaitUntilAsleep(int tid);

}  // namespace mirevo::testing
