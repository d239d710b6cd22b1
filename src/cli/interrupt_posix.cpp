#include "cli/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace mirevo::cli {
namespace {

// The write end of the scope's pipe, for the signal handler (only write() is safe there).
volatile sig_atomic_t g_signal_fd = -1;

void onSignal(int) {
  const int saved = errno;
  const int fd = g_signal_fd;
  if (fd >= 0) {
    const char b = 's';
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

// A self-pipe: the handler writes one byte, a watcher thread reads it and cancels the context
// (cancelling is not safe inside a signal handler).
struct InterruptScope::Impl {
  int fds[2] = {-1, -1};
  struct sigaction old_int {};
  struct sigaction old_term {};
  std::thread watcher;
};

InterruptScope::InterruptScope(const base::Context& parent) : scope_(base::WithCancel(parent)) {
  auto* impl = new Impl;
  if (pipe(impl->fds) != 0) {
    delete impl;  // signals keep their default effect; the command still works
    return;
  }
  impl_ = impl;
  g_signal_fd = impl->fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &impl->old_int);
  sigaction(SIGTERM, &sa, &impl->old_term);
  const int rfd = impl->fds[0];
  impl->watcher = std::thread([rfd, cancel = scope_.second] {
    for (;;) {
      char b = 0;
      const ssize_t n = read(rfd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 'q') return;
      cancel();
    }
  });
}

InterruptScope::~InterruptScope() {
  if (!impl_) return;
  sigaction(SIGINT, &impl_->old_int, nullptr);
  sigaction(SIGTERM, &impl_->old_term, nullptr);
  g_signal_fd = -1;
  const char q = 'q';
  while (write(impl_->fds[1], &q, 1) < 0 && errno == EINTR) {
  }
  impl_->watcher.join();
  close(impl_->fds[0]);
  close(impl_->fds[1]);
  delete impl_;
}

}  // namespace mirevo::cli
