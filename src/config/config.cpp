#include "config/config.h"

#include "base/dirs.h"
#include "base/hex.h"
#include "base/json.h"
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
  for (auto [key, field] : {std::pair{"device_id", &c.DeviceID}, {"device_name", &c.DeviceName},
                            {"role", &c.Role}, {"data_dir", &c.DataDir}, {"server", &c.Server},
                            {"project", &c.Project}, {"inbox", &c.Inbox}, {"origin", &c.Origin},
                            {"session_id", &c.SessionID}}) {
    if (auto s = readString(j, key, *field); !s) return base::Fail(s.error());
  }
  if (auto s = readInt64(j, "workers", c.Workers); !s) return base::Fail(s.error());
  return c;
}

}  // namespace

base::Status Config::Save() const {
  auto dir = config::Dir();
  if (!dir) return base::Fail(dir.error());
  if (auto s = base::MkdirAll(*dir, 0755); !s) return s;
  auto path = config::Path();
  if (!path) return base::Fail(path.error());
  return writeFileMode(*path, base::DumpJSON(toJSON(*this), 2), 0600);
}

base::Status Config::EnsureDeviceID() {
  if (!DeviceID.empty()) return {};
  auto id = newDeviceID();
  if (!id) return base::Fail(base::Error::Wrap("gerando device id", id.error()));
  DeviceID = *id;
  return Save();
}

base::Status Config::EnsureSessionID() {
  if (!SessionID.empty()) return {};
  auto uuid = base::NewUUIDv4();
  if (!uuid) return base::Fail(uuid.error());
  SessionID = "ws-" + *uuid;
  return Save();
}

base::Result<Config> New() {
  auto id = newDeviceID();
  if (!id) return base::Fail(id.error());
  auto data_dir = DefaultDataDir();
  if (!data_dir) return base::Fail(data_dir.error());
  Config c;
  c.DeviceID = *id;
  c.DeviceName = HostName().value_or("unknown");
  c.Role = "both";
  c.DataDir = *data_dir;
  return c;
}

base::Result<std::optional<Config>> Load() {
  auto path = Path();
  if (!path) return base::Fail(path.error());
  auto text = readFile(*path);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::optional<Config>();
    return base::Fail(text.error());
  }
  auto j = base::ParseJSON(*text);
  if (!j) return base::Fail(base::Wrapf(j.error(), "parsing {}", *path));
  auto c = fromJSON(*j);
  if (!c) return base::Fail(base::Wrapf(c.error(), "parsing {}", *path));
  return std::optional<Config>(std::move(*c));
}

base::Result<Config> LoadOrDie() {
  auto c = Load();
  if (!c) return base::Fail(c.error());
  if (!c->has_value()) {
    auto path = Path();
    if (!path) return base::Fail(path.error());
    return base::Fail(base::Errorf("not initialized: run `mirevo-runner init` first (no config at {})", *path));
  }
  return std::move(**c);
}

}  // namespace mirevo::config
