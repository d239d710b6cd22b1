#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace mirevo::config {

// The persisted configuration, config.json. Members are in the order they are written.
struct Config {
  std::string DeviceID;    // 32 lower-case hex digits; always written
  std::string DeviceName;  // always written
  std::string Role;        // "vault", "processor" or "both"; always written
  std::string DataDir;     // absolute; always written
  std::int64_t Workers = 0;  // hashing workers, 0 = half the processors; always written
  std::string Server;      // written when non-empty
  std::string Project;     // written when non-empty
  std::string Inbox;       // written when non-empty
  std::string Origin;      // written when non-empty
  std::string SessionID;   // "ws-" + UUID; written when non-empty

  // Writes the configuration over config.json (directory created 0755, file 0600, two-space
  // indent, no final line feed). The write is in place. Errors from the filesystem are returned.
  base::Status Save() const;

  // Generates and saves a device id when there is none; "gerando device id: ..." when the
  // random source fails, a save error otherwise.
  base::Status EnsureDeviceID();

  // Sets SessionID to "ws-" + a random version-4 UUID and saves, when it is empty.
  base::Status EnsureSessionID();

  bool operator==(const Config&) const = default;
};

// A fresh, unsaved configuration: random device id, host name ("unknown" when unreadable),
// role "both", the default data directory, no workers. Fails when the random source or
// DefaultDataDir() does.
base::Result<Config> New();

// Reads config.json. No file gives std::nullopt; a read error is returned as is; bad content
// gives "parsing <path>: <cause>". Loading never writes the file.
base::Result<std::optional<Config>> Load();

// Load(), with no configuration turned into the "not initialized: run `mirevo-runner init`
// first (no config at <path>)" error. Never ends the process.
base::Result<Config> LoadOrDie();

}  // namespace mirevo::config
