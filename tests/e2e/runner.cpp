/*
 * Starts the program under test as a child process and collects its output and exit status. The
 * constructor builds a private directory tree and an environment pointing into it; SetEnv adjusts
 * that environment for later runs. Run turns arguments and environment into C arrays, spawns the
 * child with both output streams on pipes, hands its process ID to the caller, drains the pipes to
 * their end and only then reaps the child.
 */
#include "e2e/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

extern char** environ;

namespace mirevo::e2e {
namespace {

// Drains both pipes until the child closes them; reading them together keeps a child that
// fills one pipe from blocking while we wait on the other.
void drain(int out_fd, int err_fd, std::string& out, std::string& err,
           const std::function<void(const std::string&)>& err_so_far) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores entries with a negative descriptor. Any event leads to a read, not just
      // POLLIN, because a closed pipe may report only POLLHUP.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        // Passes everything collected so far, so a caller can search for text that arrived split
        // over several reads.
        if (i == 1 && err_so_far) err_so_far(err);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
}

}  // namespace

const char* RunnerExecutable() { return MIREVO_RUNNER_EXE; }

Runner::Runner() {
  for (const char* sub : {"home", "config", "data", "state"})
    std::filesystem::create_directories(dir_.Sub(sub));
  // Start from the caller's environment minus anything that would steer the program.
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Splitting at the first "=" keeps values that contain one themselves.
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (name.starts_with("MIREVO_") || name.starts_with("XDG_")) continue;
    env_[name] = kv.substr(eq + 1);
  }
  env_["HOME"] = Home();
  env_["XDG_CONFIG_HOME"] = dir_.Sub("config");
  env_["XDG_DATA_HOME"] = dir_.Sub("data");
  env_["XDG_STATE_HOME"] = dir_.Sub("state");
  // The child starts in another directory, so an inherited PWD would name the wrong one.
  env_.erase("PWD");
}

void Runner::SetEnv(const std::string& name, const std::string& value) {
  if (value.empty()) {
    env_.erase(name);
  } else {
    env_[name] = value;
  }
}

std::string Runner::Home() const { return dir_.Sub("home"); }
std::string Runner::ConfigDir() const { return dir_.Sub("config/mirevo-runner"); }
std::string Runner::ConfigPath() const { return dir_.Sub("config/mirevo-runner/config.json"); }
std::string Runner::DataDir() const { return dir_.Sub("data/mirevo-runner"); }

RunResult Runner::Run(const std::vector<std::string>& args, const std::string& cwd,
                      const std::function<void(pid_t)>& started,
                      const std::function<void(const std::string&)>& err_so_far) const {
  RunResult r;
  std::vector<std::string> argv_s = wrapper_;
  argv_s.push_back(RunnerExecutable());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change until the spawn is done; the same
  // holds for env_s below.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env_) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 as 1 and
  // 2 stay open there.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, (cwd.empty() ? Home() : cwd).c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held a write end, the pipes would never report their end and drain would wait
  // forever.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    ADD_FAILURE() << "spawning " << argv[0] << ": " << std::strerror(rc);
    return r;
  }
  if (started) started(pid);
  drain(out_pipe[0], err_pipe[0], r.out, r.err, err_so_far);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL, signal 9, gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace mirevo::e2e
