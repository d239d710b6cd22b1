#pragma once

#include <string>
#include <string_view>

namespace mirevo::config {

// Installer-provided defaults from defaults.json; read, never written.
struct Defaults {
  std::string Server;  // "server"
  std::string Project;  // "project"
  std::string WebURL;  // "web_url"

  bool operator==(const Defaults&) const = default;
};

// The defaults for the running executable on the running system; empty when the executable's
// path cannot be determined or no candidate file is usable.
Defaults LoadDefaults();

// The defaults read from "defaults.json" beside `executable`, then (macOS app bundles only)
// from Contents/Resources/defaults.json. The first readable, well-formed candidate wins;
// missing, unreadable or malformed ones are skipped silently; none gives empty defaults.
Defaults loadDefaultsFrom(std::string_view executable, std::string_view os);

}  // namespace mirevo::config
