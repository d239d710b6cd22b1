// The table of operations the stand-in backend answers. Each entry names its routing pair,
// whether the request must carry a valid "runnerToken", and its handler. Handlers run under
// the backend's state lock and must not block.

#include <algorithm>
#include <ctime>

#include "devcloud/backend.h"
#include "devcloud/blobs.h"
#include "devcloud/wanted.h"

namespace mirevo::devcloud {

namespace {

std::string Str(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t Int(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return 0;
}

// Codes people type: no 0/O or 1/I/L.
std::string NewPairCode() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  const std::string hex = Backend::NewId("", 8);
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    // One random hex digit pair per character; the small bias is of no concern here.
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    const int v = digit(hex[i * 2]) * 16 + digit(hex[i * 2 + 1]);
    code += kAlphabet[v % (sizeof kAlphabet - 1)];
  }
  return code;
}

}  // namespace

std::string PushChannel(std::string_view runner_id) { return "runner." + std::string(runner_id); }

namespace {

CallResult PairStart(CallContext& c) {
  const std::string device = Str(c.data, "deviceId");
  if (device.empty()) return CallResult::Err("invalid request", "deviceId is required");
  Backend& b = c.backend;
  Pairing p;
  do {
    p.code = NewPairCode();
  } while (b.pairings().contains(p.code));
  p.device_id = device;
  p.runner_id = Backend::NewId("r_", 8);
  p.name = Str(c.data, "name");
  p.platform = Str(c.data, "platform");
  p.role = Str(c.data, "role");
  p.version = Str(c.data, "version");
  p.capacity_bytes = Int(c.data, "capacityBytes");
  p.free_bytes = Int(c.data, "freeBytes");
  p.expires = b.Now() + b.settings().pair_ttl;
  Json out = {
      {"expiresAt", RFC3339UTC(p.expires)}, {"pairCode", p.code}, {"runnerId", p.runner_id}};
  const std::string code = p.code;
  b.pairings()[code] = std::move(p);
  b.BumpLocked();
  if (b.settings().auto_approve) {
    std::string ignored;
    b.ApproveLocked(code, &ignored);
  }
  return CallResult::Ok(std::move(out));
}

CallResult PairClaim(CallContext& c) {
  Backend& b = c.backend;
  auto it = b.pairings().find(Str(c.data, "code"));
  if (it == b.pairings().end() || it->second.device_id != Str(c.data, "deviceId")) {
    return CallResult::Err("invalid pair code");
  }
  Pairing& p = it->second;
  if (!p.approved && b.Now() >= p.expires) return CallResult::Err("pair code expired");
  if (!p.approved) return CallResult::Err("pending", "pair code not approved yet");
  Runner& r = b.runners()[p.runner_id];
  r.capacity_bytes = Int(c.data, "capacityBytes");
  r.free_bytes = Int(c.data, "freeBytes");
  if (!p.claimed) {
    p.claimed = true;
    b.BumpLocked();
  }
  // Claiming again hands out the same token: a reply lost in transit makes the runner retry.
  return CallResult::Ok({{"runnerId", r.id}, {"runnerToken", r.token}});
}

CallResult Hello(CallContext& c) {
  Runner& r = *c.runner;
  if (auto v = Str(c.data, "role"); !v.empty()) r.role = v;
  if (auto v = Str(c.data, "version"); !v.empty()) r.version = v;
  r.capacity_bytes = Int(c.data, "capacityBytes");
  r.free_bytes = Int(c.data, "freeBytes");
  const Settings& s = c.backend.settings();
  const std::int64_t required = s.library_bytes;
  Json out = {
      {"runner",
       {{"id", r.id},
        {"name", r.name},
        {"platform", r.platform},
        {"role", r.role},
        {"version", r.version},
        {"diarySeq", r.diary_seq}}},
      {"seq", std::max(s.seq, c.backend.library().FinalSeq())},
      {"capacity",
       {{"libraryBytes", s.library_bytes},
        {"requiredBytes", required},
        {"freeBytes", r.free_bytes},
        {"fits", r.free_bytes >= required}}},
  };
  out[s.legacy_channel ? "channel" : "pushChannel"] = PushChannel(r.id);
  return CallResult::Ok(std::move(out));
}

// Answers with the request's own data: a round trip for the transport's tests and benchmarks.
CallResult Echo(CallContext& c) { return CallResult::Ok(c.data); }

}  // namespace

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> kOps = [] {
    std::vector<Operation> ops = {
        {"runner", "pairStart", Auth::none, PairStart},
        {"runner", "pairClaim", Auth::none, PairClaim},
        {"runner", "hello", Auth::token, Hello},
        {"runner", "announce", Auth::token, AnnounceOp},
        {"diary", "since", Auth::token, DiarySinceOp},
        {"diary", "ack", Auth::token, DiaryAckOp},
        {"dev", "echo", Auth::none, Echo},
        WantedOperation(),
    };
    for (auto& op : BlobAnswerOperations()) ops.push_back(std::move(op));
    return ops;
  }();
  return kOps;
}

}  // namespace mirevo::devcloud
