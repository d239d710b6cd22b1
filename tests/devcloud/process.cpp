/*
 * Runs the devcloud executable as a child process with its standard output and error read through
 * pipes. Both entry points go through Spawn, which hands back the pid and the two read ends; the
 * caller must then reap the child and close them. DevcloudProcess::Start waits for the first
 * output line and keeps the child running, owned by the returned object until Stop or the
 * destructor. RunDevcloud instead reads standard error until it closes and returns the exit
 * status.
 */
#include "devcloud/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace mirevo::devcloud::testing {

namespace {

// Follows the shell's convention: a child ended by SIGTERM (15) gives 143, one ended by SIGKILL
// (9) gives 137.
int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what is available on `fd` until `until` returns true, the pipe closes or the deadline
// passes.
template <typename Pred>
void ReadUntil(int fd, std::string& sink, std::chrono::steady_clock::time_point deadline,
               Pred until) {
  char buf[4096];
  while (!until()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, so an expired deadline must return
    // before the call.
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the write ends are closed, which is the normal end when `until` does not
    // stop the loop.
    if (n <= 0) return;
    sink.append(buf, static_cast<std::size_t>(n));
  }
}

struct Spawned {
  pid_t pid = -1;
  int out = -1, err = -1;
};

std::expected<Spawned, std::string> Spawn(const std::vector<std::string>& args) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of other children, which would otherwise hold them open and
  // delay end of file. The dup2 copies on 1 and 2 do not carry the flag, so this child keeps
  // those.
  if (pipe2(out, O_CLOEXEC) != 0)
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  std::string exe = DevcloudExecutable();
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  // argv needs writable char pointers, hence the copy; it must not change until the spawn, or the
  // pointers would dangle.
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write ends, or reading would not see end of file after the child
  // exits.
  close(out[1]);
  close(err[1]);
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return std::unexpected(std::string("spawn: ") + std::strerror(rc));
  }
  return Spawned{pid, out[0], err[0]};
}

}  // namespace

const char* DevcloudExecutable() { return MIREVO_DEVCLOUD_EXE; }

std::expected<DevcloudProcess, std::string> DevcloudProcess::Start(
    const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  auto sp = Spawn(args);
  if (!sp) return std::unexpected(sp.error());
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ReadUntil(sp->out, out, deadline, [&] { return out.find('\n') != std::string::npos; });
  const std::size_t nl = out.find('\n');
  // No newline means that the child either exited early or ran out of time. It is killed and
  // reaped first, so that its standard error closes and can be read to the end; that read gets a
  // new deadline because the old one may be used up.
  if (nl == std::string::npos) {
    kill(sp->pid, SIGKILL);
    int status = 0;
    waitpid(sp->pid, &status, 0);
    std::string err;
    ReadUntil(sp->err, err, std::chrono::steady_clock::now() + std::chrono::seconds(5),
              [] { return false; });
    close(sp->out);
    close(sp->err);
    return std::unexpected("mirevo-devcloud printed no address: " + err);
  }
  return DevcloudProcess(sp->pid, sp->out, sp->err, out.substr(0, nl));
}

DevcloudProcess::DevcloudProcess(pid_t pid, int out_fd, int err_fd, std::string url)
    : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), url_(std::move(url)) {}

// The source is left with -1 everywhere, so its destructor neither kills the child nor closes the
// descriptors.
DevcloudProcess::DevcloudProcess(DevcloudProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      url_(std::move(o.url_)) {}

DevcloudProcess::~DevcloudProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

std::string DevcloudProcess::http_url() const {
  const std::size_t scheme = url_.find("://");
  return (url_.starts_with("wss") ? "https" : "http") + url_.substr(scheme);
}

int DevcloudProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may be reused by the system; clearing it keeps the destructor from
  // signalling a stranger and makes a second Stop return -1.
  pid_ = -1;
  return ExitStatus(status);
}

int RunDevcloud(const std::vector<std::string>& args, std::string* err) {
  auto sp = Spawn(args);
  if (!sp) {
    *err = sp.error();
    return -1;
  }
  // The refused runs end at once; the bound only keeps a wrong build from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ReadUntil(sp->err, *err, deadline, [] { return false; });
  if (std::chrono::steady_clock::now() >= deadline) kill(sp->pid, SIGKILL);
  int status = 0;
  while (waitpid(sp->pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(sp->out);
  close(sp->err);
  return ExitStatus(status);
}

}  // namespace mirevo::devcloud::testing
