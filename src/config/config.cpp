/*
 * Turns the configuration into JSON and back, and serialises every change to the stored file.
 * Loading takes no lock; each writer first locks a file beside config.json, then replaces
 * config.json whole. Update, SaveIfAbsent and the two Ensure methods go through one load, change
 * and compare cycle in modify, while Save writes its own object without reading what is stored.
 * The lock is not re-entrant: a change callback that calls Save or Update on the same
 * configuration waits out the ten seconds and fails.
 */
#include "config/config.h"

#include <chrono>

#include "base/atomic_file.h"
#include "base/dirs.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/random.h"
#include "config/file_io.h"
#include "config/json_fields.h"
#include "config/locations.h"
#include "config/system.h"

namespace mirevo::config {
namespace {

// 16 bytes of the secure random source as 32 lower-case hex digits.
base::Result<std::string> newDeviceID() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) return base::Fail(bytes.error());
  return base::HexEncode(*bytes);
}

base::Json toJSON(const Config& c) {
  base::Json j = base::Json::object();
  j["device_id"] = c.DeviceID;
  j["device_name"] = c.DeviceName;
  j["role"] = c.Role;
  j["data_dir"] = c.DataDir;
  j["workers"] = c.Workers;
  // Empty settings leave no key at all, and loading a file without the key gives the empty string
  // back, so a round trip compares equal.
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("server", c.Server);
  optional("project", c.Project);
  optional("inbox", c.Inbox);
  optional("origin", c.Origin);
  optional("session_id", c.SessionID);
  return j;
}

base::Result<Config> fromJSON(const base::Json& j) {
  if (auto s = requireObject(j); !s) return base::Fail(s.error());
  Config c;
  // A key that is missing or null keeps the field's default. Keys not listed here are ignored and
  // vanish at the next write, so a new text setting has to be added both here and in toJSON.
  for (auto [key, field] : {std::pair{"device_id", &c.DeviceID},
                            {"device_name", &c.DeviceName},
                            {"role", &c.Role},
                            {"data_dir", &c.DataDir},
                            {"server", &c.Server},
                            {"project", &c.Project},
                            {"inbox", &c.Inbox},
                            {"origin", &c.Origin},
                            {"session_id", &c.SessionID}}) {
    if (auto s = readString(j, key, *field); !s) return base::Fail(s.error());
  }
  if (auto s = readInt64(j, "workers", c.Workers); !s) return base::Fail(s.error());
  return c;
}

// How long a change waits for another process's change to finish before giving up.
constexpr auto kLockPatience = std::chrono::seconds(10);

struct Paths {
  std::string dir;
  std::string file;
};

base::Result<Paths> paths(const base::Env& env) {
  auto dir = config::Dir(env);
  if (!dir) return base::Fail(dir.error());
  auto file = config::Path(env);
  if (!file) return base::Fail(file.error());
  return Paths{*dir, *file};
}

// Creates the configuration directory and takes the lock that serialises every change of the
// files in it. Readers take no lock: every file there is replaced atomically.
base::Result<FileLock> lockConfigDir(const Paths& p, unsigned dir_mode, const base::Clock& clock) {
  if (auto s = base::MkdirAll(p.dir, dir_mode); !s) return base::Fail(s.error());
  // The lock sits on a separate file because config.json is replaced on every write: a lock held
  // on it would stay with the old file and not stop whoever opens the new one.
  return lockFile(p.file + ".lock", kLockPatience, clock);
}

// JSON holds only UTF-8 text, and the encoder would put U+FFFD in place of other bytes: a
// path stored so names another folder. Such a setting is refused rather than changed.
base::Status requireUTF8(const base::Json& j) {
  // Looks at top-level values only, which is enough because toJSON builds a flat object.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_string()) continue;
    try {
      (void)it->dump(-1, ' ', false, base::Json::error_handler_t::strict);
    } catch (const base::Json::type_error&) {
      return base::Fail(base::Errorf("{} is not valid UTF-8 text: {}", it.key(),
                                     base::Quote(it->get<std::string>())));
    }
  }
  return {};
}

base::Status write(const Paths& p, const Config& c) {
  // Checked before the file is touched, so a refused setting leaves the previous config.json as it
  // was.
  const base::Json j = toJSON(c);
  if (auto s = requireUTF8(j); !s) return s;
  return base::WriteFileAtomic(p.file, base::DumpJSON(j, 2), 0600);
}

base::Error notInitialized(const std::string& path) {
  return base::Errorf("not initialized: run `mirevo-runner init` first (no config at {})", path);
}

// Runs `change` on the stored configuration (nullopt when there is none) under the lock and
// saves what it leaves there when that differs from what was read.
base::Result<std::optional<Config>> modify(
    const base::Env& env, const base::Clock& clock,
    const std::function<base::Status(std::optional<Config>&)>& change) {
  auto p = paths(env);
  if (!p) return base::Fail(p.error());
  // Taken before the load and held until return: a change saved by another process between our
  // read and our write would otherwise be overwritten.
  auto lock = lockConfigDir(*p, 0755, clock);
  if (!lock) return base::Fail(lock.error());
  auto stored = Load(env);
  if (!stored) return base::Fail(stored.error());
  std::optional<Config> c = *stored;
  if (auto s = change(c); !s) return base::Fail(s.error());
  // Going from no configuration to one counts as a difference, so this also creates the file.
  // Setting Role to "both" when it is already "both" compares equal and writes nothing.
  if (c && c != *stored) {
    if (auto s = write(*p, *c); !s) return base::Fail(s.error());
  }
  return c;
}

// Fills `field` (empty) from the stored configuration, or with `generate()` stored there.
base::Status ensureField(const base::Env& env, const base::Clock& clock, Config& self,
                         std::string Config::*field,
                         const std::function<base::Result<std::string>()>& generate) {
  // A field that is already filled returns here without the lock or any disk access, even if it
  // was never saved.
  if (!(self.*field).empty()) return {};
  auto stored = modify(env, clock, [&](std::optional<Config>& c) -> base::Status {
    // With no file yet, all of `self` is stored, its other settings included; with a file, only
    // the one field changes.
    if (!c) c = self;
    // Another process may have stored a value first. It is kept and `generate` does not run, which
    // is how both end with the same id.
    if (!((*c).*field).empty()) return {};
    auto value = generate();
    if (!value) return base::Fail(value.error());
    (*c).*field = *value;
    return {};
  });
  if (!stored) return base::Fail(stored.error());
  // The callback leaves a value in the optional whenever it succeeds, so both dereferences hold.
  // Only this field is copied back; other settings in `self` may still differ from the file.
  self.*field = (**stored).*field;
  return {};
}

}  // namespace

base::Status Config::Save(const base::Env& env, const base::Clock& clock) const {
  auto p = paths(env);
  if (!p) return base::Fail(p.error());
  auto lock = lockConfigDir(*p, 0755, clock);
  if (!lock) return base::Fail(lock.error());
  return write(*p, *this);
}

base::Status Config::EnsureDeviceID(const base::Env& env, const base::Clock& clock) {
  return ensureField(env, clock, *this, &Config::DeviceID, []() -> base::Result<std::string> {
    auto id = newDeviceID();
    if (!id) return base::Fail(base::Error::Wrap("gerando device id", id.error()));
    return id;
  });
}

base::Status Config::EnsureSessionID(const base::Env& env, const base::Clock& clock) {
  return ensureField(env, clock, *this, &Config::SessionID, []() -> base::Result<std::string> {
    auto uuid = base::NewUUIDv4();
    if (!uuid) return base::Fail(uuid.error());
    return "ws-" + *uuid;
  });
}

base::Result<Config> New(const base::Env& env) {
  auto id = newDeviceID();
  if (!id) return base::Fail(id.error());
  auto data_dir = DefaultDataDir(env);
  if (!data_dir) return base::Fail(data_dir.error());
  Config c;
  c.DeviceID = *id;
  c.DeviceName = HostName().value_or("unknown");
  c.Role = "both";
  c.DataDir = *data_dir;
  return c;
}

base::Result<std::optional<Config>> Load(const base::Env& env) {
  auto path = Path(env);
  if (!path) return base::Fail(path.error());
  auto text = readRegularFile(*path);
  if (!text) {
    // Only a missing file means "no configuration". An unreadable or malformed one must stay an
    // error, or SaveIfAbsent and the Ensure methods would replace it with a new one.
    if (base::IsNotExist(text.error())) return std::optional<Config>();
    return base::Fail(text.error());
  }
  auto j = base::ParseJSON(*text);
  if (!j) return base::Fail(base::Wrapf(j.error(), "parsing {}", *path));
  auto c = fromJSON(*j);
  if (!c) return base::Fail(base::Wrapf(c.error(), "parsing {}", *path));
  return std::optional<Config>(std::move(*c));
}

base::Result<Config> LoadOrDie(const base::Env& env) {
  auto c = Load(env);
  if (!c) return base::Fail(c.error());
  if (!c->has_value()) {
    auto path = Path(env);
    if (!path) return base::Fail(path.error());
    return base::Fail(notInitialized(*path));
  }
  return std::move(**c);
}

base::Result<Config> Update(const base::Env& env, const base::Clock& clock,
                            const std::function<base::Status(Config&)>& change) {
  auto stored = modify(env, clock, [&](std::optional<Config>& c) -> base::Status {
    // Failing here stops modify before it writes, so Update never creates a file, and past the
    // error check below the result holds a value.
    if (!c) {
      auto path = Path(env);
      return base::Fail(path ? notInitialized(*path) : path.error());
    }
    return change(*c);
  });
  if (!stored) return base::Fail(stored.error());
  return std::move(**stored);
}

base::Result<Stored> SaveIfAbsent(const base::Env& env, const base::Clock& clock,
                                  const Config& fresh) {
  bool created = false;
  auto stored = modify(env, clock, [&](std::optional<Config>& c) -> base::Status {
    // Left untouched, the configuration equals what was loaded, so modify skips the write and
    // `created` stays false.
    if (c) return {};
    c = fresh;
    created = true;
    return {};
  });
  if (!stored) return base::Fail(stored.error());
  return Stored{std::move(**stored), created};
}

}  // namespace mirevo::config
