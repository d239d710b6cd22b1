#pragma once

#include <string>

namespace mirevo::config {

// Installer-provided defaults from defaults.json; read, never written.
struct Defaults {
  std::string Server;   // "server"
  std::string Project;  // "project"
  std::string WebURL;   // "web_url"

  bool operator==(const Defaults&) const = default;
};

// The defaults for the running executable on the running system; empty when the executable's
// path cannot be determined or no candidate file is usable.
Defaults LoadDefaults();

}  // namespace mirevo::config
