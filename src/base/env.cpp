/*
 * Looks variables up in either the live process environment or an in-memory map; both give an
 * empty string for a missing name, so callers such as HomeDir() treat unset and empty alike.
 */
#include "base/env.h"

#include <cstdlib>

namespace mirevo::base {

std::string_view RunningOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string SystemEnv::Get(std::string_view name) const {
  // getenv() needs a null-terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::string MapEnv::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

void MapEnv::Set(std::string_view name, std::string_view value) {
  vars_.insert_or_assign(std::string(name), std::string(value));
}

void MapEnv::Unset(std::string_view name) {
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

Result<std::string> HomeDir(const Env& env) {
  std::string home = env.Get("HOME");
  if (home.empty()) return Fail("$HOME is not set");
  return home;
}

}  // namespace mirevo::base
