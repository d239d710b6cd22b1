#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"

namespace mirevo::config {

// Every function here finds its files through the locations of `env` (config/locations.h);
// those that change them wait for the configuration lock on `clock`.

// The persisted configuration, config.json. Members are in the order they are written.
struct Config {
  std::string DeviceID;      // 32 lower-case hex digits; always written
  std::string DeviceName;    // always written
  std::string Role;          // "vault", "processor" or "both"; always written
  std::string DataDir;       // absolute; always written
  std::int64_t Workers = 0;  // hashing workers, 0 = half the processors; always written
  std::string Server;        // written when non-empty
  std::string Project;       // written when non-empty
  std::string Inbox;         // written when non-empty
  std::string Origin;        // written when non-empty
  std::string SessionID;     // "ws-" + UUID; written when non-empty

  // Replaces config.json with this whole configuration (directory created 0755, file 0600,
  // two-space indent, no final line feed), atomically and durably: readers see the old or the
  // new file, never part of one, and a crash leaves one of the two. Holds the configuration
  // lock while writing. To change one setting use Update, which keeps other processes'
  // changes. A text setting that is not valid UTF-8 is refused ("data_dir is not valid UTF-8
  // text: ...") and nothing is written, since JSON cannot hold it unchanged. Errors from the
  // file system are returned.
  base::Status Save(const base::Env& env, const base::Clock& clock) const;

  // When DeviceID is empty: takes the stored one if config.json has one, else generates one and
  // stores it (saving this whole configuration when there is no config.json yet). Under the
  // configuration lock, so two processes end with the same id. "gerando device id: ..." when
  // the random source fails, a load or save error otherwise.
  base::Status EnsureDeviceID(const base::Env& env, const base::Clock& clock);

  // As EnsureDeviceID for SessionID, "ws-" + a random version-4 UUID.
  base::Status EnsureSessionID(const base::Env& env, const base::Clock& clock);

  bool operator==(const Config&) const = default;
};

// A fresh, unsaved configuration: random device id, host name ("unknown" when unreadable),
// role "both", the default data directory, no workers. Fails when the random source or
// DefaultDataDir() does.
base::Result<Config> New(const base::Env& env);

// Reads config.json. No file gives std::nullopt; a read error is returned as is; bad content
// gives "parsing <path>: <cause>". Loading never writes the file.
base::Result<std::optional<Config>> Load(const base::Env& env);

// Load(), with no configuration turned into the "not initialized: run `mirevo-runner init`
// first (no config at <path>)" error. Never ends the process.
base::Result<Config> LoadOrDie(const base::Env& env);

// Changes the stored configuration: loads config.json, applies `change` and saves the result
// when it differs, all while holding the configuration lock (config.json.lock beside it), so
// that processes changing different settings at the same moment keep each other's changes.
// Returns the configuration as stored. No config.json gives LoadOrDie's error; an error from
// `change`, or a setting Save refuses, is returned and nothing is saved; waiting for the lock
// ends after 10 seconds with "<lock path> is held by another process".
base::Result<Config> Update(const base::Env& env, const base::Clock& clock,
                            const std::function<base::Status(Config&)>& change);

// What SaveIfAbsent found or did.
struct Stored {
  Config config;         // the configuration now in config.json
  bool created = false;  // true when `fresh` was saved, false when one existed already
};

// Saves `fresh` unless config.json exists, under the configuration lock, so that of two
// processes initializing at once one creates and the other finds its configuration.
base::Result<Stored> SaveIfAbsent(const base::Env& env, const base::Clock& clock,
                                  const Config& fresh);

}  // namespace mirevo::config
