#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace mirevo::testing {

// Points HOME and the XDG base directories of this process at a fresh temporary directory and
// restores the previous environment when destroyed. For single-threaded tests only.
class TempHome {
 public:
  TempHome() {
    Set("HOME", dir_.Sub("home"));
    Set("XDG_CONFIG_HOME", dir_.Sub("config"));
    Set("XDG_DATA_HOME", dir_.Sub("data"));
    Set("XDG_STATE_HOME", dir_.Sub("state"));
  }
  ~TempHome() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // Sets (or, with std::nullopt, unsets) a variable until destruction.
  void Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

  const TempDir& dir() const { return dir_; }
  std::string Home() const { return dir_.Sub("home"); }
  std::string ConfigDir() const { return dir_.Sub("config/mirevo-runner"); }
  std::string ConfigPath() const { return dir_.Sub("config/mirevo-runner/config.json"); }
  std::string DataDir() const { return dir_.Sub("data/mirevo-runner"); }

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace mirevo::testing
