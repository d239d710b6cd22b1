#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mirevo::base {

// The host environment a program runs in: its variables and the system whose rules apply.
// Built once by the executable's entry point and passed down, so that nothing below it reads
// or changes the process environment (which a multi-threaded program cannot change safely)
// and tests can hand in any environment, another system's included. Implementations are
// thread-safe for reading.
class Env {
 public:
  virtual ~Env() = default;

  // The value of the variable `name`; empty when it is unset.
  virtual std::string Get(std::string_view name) const = 0;
  // Go-style name of the system whose rules apply: "windows", "darwin", "linux", ...
  virtual std::string_view OS() const = 0;
};

// Go-style name of the system this program was built for: "windows", "darwin" or "linux".
std::string_view RunningOS();

// The process environment of the running system, read at each lookup. Only the executable's
// entry point makes one.
class SystemEnv final : public Env {
 public:
  std::string Get(std::string_view name) const override;
  std::string_view OS() const override { return RunningOS(); }
};

// An environment made up of given variables, for tests and for tools that build one. Not
// thread-safe while it is being changed.
class MapEnv final : public Env {
 public:
  explicit MapEnv(std::string os = std::string(RunningOS()),
                  std::map<std::string, std::string, std::less<>> vars = {})
      : os_(std::move(os)), vars_(std::move(vars)) {}

  std::string Get(std::string_view name) const override;
  std::string_view OS() const override { return os_; }

  // Sets `name` to `value`; an empty value reads as unset.
  void Set(std::string_view name, std::string_view value);
  void Unset(std::string_view name);

 private:
  std::string os_;
  std::map<std::string, std::string, std::less<>> vars_;
};

// The user's home directory from $HOME; fails with "$HOME is not set" when empty or unset.
Result<std::string> HomeDir(const Env& env);

}  // namespace mirevo::base
