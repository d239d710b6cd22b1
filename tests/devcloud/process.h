#pragma once

// Runs the built mirevo-devcloud as a separate process for tests that need it out of process
// (end-to-end tests of the runner, the tests of the executable itself).

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace mirevo::devcloud::testing {

// Path of the built mirevo-devcloud executable.
const char* DevcloudExecutable();

class DevcloudProcess {
 public:
  // Starts mirevo-devcloud with `args` and waits (at most `timeout`) for the base URL it prints
  // on its first line. The error text carries what it wrote to standard error, if it failed.
  static std::expected<DevcloudProcess, std::string> Start(
      const std::vector<std::string>& args,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  DevcloudProcess(DevcloudProcess&& other) noexcept;
  DevcloudProcess& operator=(DevcloudProcess&&) = delete;
  // Kills the process if Stop was not called.
  ~DevcloudProcess();

  const std::string& url() const { return url_; }  // "ws://127.0.0.1:PORT"
  std::string http_url() const;                    // "http://127.0.0.1:PORT"

  // Sends SIGTERM and returns the exit status (128 + signal when a signal ended it).
  int Stop();

 private:
  DevcloudProcess(pid_t pid, int out_fd, int err_fd, std::string url);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string url_;
};

// Runs mirevo-devcloud with `args` to completion, for arguments it must refuse; returns the
// exit status and writes its standard error to `err`.
int RunDevcloud(const std::vector<std::string>& args, std::string* err);

}  // namespace mirevo::devcloud::testing
