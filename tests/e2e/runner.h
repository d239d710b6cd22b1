#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace mirevo::e2e {

// What one run of the program did.
struct RunResult {
  int exit_code = -1;  // the exit status, or 128 + signal number when a signal ended it
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
};

// Runs the built mirevo-runner as a user would, with a private temporary home: HOME and the
// XDG base directories point into a fresh directory removed at destruction, standard input is
// empty, and no MIREVO_* variable of the calling environment leaks in.
class Runner {
 public:
  Runner();

  // Runs the program with `args` (the program name is added) in `cwd` (the home when empty).
  // `started`, when set, receives the process ID right after the start (to signal it, say)
  // and must not block. `err_so_far`, when set, receives all of standard error read so far
  // each time more arrives (to act at a point the program reports), and must not block.
  RunResult Run(const std::vector<std::string>& args, const std::string& cwd = "",
                const std::function<void(pid_t)>& started = {},
                const std::function<void(const std::string&)>& err_so_far = {}) const;

  // Sets an environment variable for later runs; an empty value unsets it.
  void SetEnv(const std::string& name, const std::string& value);

  // Runs later runs through `argv` (absolute program path first), which ends by executing the
  // arguments that follow it: the program and its arguments. Empty: run the program directly.
  void SetWrapper(std::vector<std::string> argv) { wrapper_ = std::move(argv); }

  const testing::TempDir& dir() const { return dir_; }
  std::string Home() const;        // $HOME
  std::string ConfigDir() const;   // $XDG_CONFIG_HOME/mirevo-runner
  std::string ConfigPath() const;  // ConfigDir()/config.json
  std::string DataDir() const;     // $XDG_DATA_HOME/mirevo-runner, the default data directory

 private:
  testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> wrapper_;
};

// The path of the program under test.
const char* RunnerExecutable();

}  // namespace mirevo::e2e
