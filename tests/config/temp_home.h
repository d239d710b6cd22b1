#pragma once

#include <optional>
#include <string>

#include "base/env.h"
#include "base/fake_clock.h"
#include "testing/temp_dir.h"

namespace mirevo::testing {

// A made-up environment whose HOME and XDG base directories point into a fresh temporary
// directory, with a fake clock, to hand to the code under test; the process environment is
// never read or changed.
class TempHome {
 public:
  TempHome() {
    Set("HOME", dir_.Sub("home"));
    Set("XDG_CONFIG_HOME", dir_.Sub("config"));
    Set("XDG_DATA_HOME", dir_.Sub("data"));
    Set("XDG_STATE_HOME", dir_.Sub("state"));
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // Sets (or, with std::nullopt, unsets) a variable of env().
  void Set(const std::string& name, std::optional<std::string> value) {
    if (value) {
      env_.Set(name, *value);
    } else {
      env_.Unset(name);
    }
  }

  const base::Env& env() const { return env_; }
  base::FakeClock& clock() { return clock_; }
  const TempDir& dir() const { return dir_; }
  std::string Home() const { return dir_.Sub("home"); }
  std::string ConfigDir() const { return dir_.Sub("config/mirevo-runner"); }
  std::string ConfigPath() const { return dir_.Sub("config/mirevo-runner/config.json"); }
  std::string DataDir() const { return dir_.Sub("data/mirevo-runner"); }

 private:
  TempDir dir_;
  base::MapEnv env_;
  base::FakeClock clock_;
};

}  // namespace mirevo::testing
