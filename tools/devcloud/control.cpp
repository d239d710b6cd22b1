/*
 * Serves the control routes by turning each request into Backend calls and a JSON reply.
 * HandleControl splits the target into path and query, parses a POST body, and offers the request
 * to the wanted, push and blob handlers before trying its own routes; the first handler that
 * returns a value wins. Request members are read through Fields, which remembers a type error
 * until the route asks for it, so a route checks error() before it changes state on optional
 * members. Waiting is not done here: a GET that should wait returns wait_after, and the caller
 * asks again later with may_wait false.
 */
#include "devcloud/control.h"

#include <charconv>
#include <map>

#include "devcloud/blobs.h"
#include "devcloud/pushes.h"
#include "devcloud/wanted.h"

namespace mirevo::devcloud {

namespace {

// The replace handler matters because the default one throws on invalid UTF-8; here bad bytes
// become U+FFFD instead.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Iterating as unsigned char keeps bytes from 0x80 up positive; a signed char would index before
  // the table. Byte 0xAF gives "af".
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Whether the JSON writer would keep `s` byte for byte: its replacing and its ignoring error
// handlers give the same text only when there is nothing invalid to replace or ignore.
bool ValidUTF8(std::string_view s) {
  // For the bytes 'a', 0xFF the first dump holds a replacement character after the a and the
  // second only the a, so they differ.
  const Json j = std::string(s);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) ==
         j.dump(-1, ' ', false, Json::error_handler_t::ignore);
}

// Splits the part after '?' at '&' and then at the first '='. Nothing is percent-decoded, a
// repeated key keeps its last value, and a key without '=' maps to an empty string: "?after=5&x"
// gives after -> "5" and x -> "".
std::map<std::string, std::string> Query(std::string_view target) {
  std::map<std::string, std::string> out;
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

// The whole string must be decimal digits that fit in 64 bits. "", "-1", "12x" and an overflowing
// number all give nullopt, because from_chars must succeed and also stop exactly at the end.
std::optional<std::uint64_t> ParseU64(const std::string& s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

ControlResponse Reply(int status, Json body) {
  ControlResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ControlResponse BadRequest(std::string msg) { return Reply(400, {{"error", std::move(msg)}}); }

// Typed reads of request members; a present member of the wrong type is an error.
class Fields {
 public:
  explicit Fields(const Json& obj) : obj_(obj) {}

  // Leaves `out` untouched unless a member of the right type is found, so the caller's initial
  // value acts as the default. Absent and null both return false without an error; a wrong type
  // returns false and records one.
  template <typename T>
  bool Get(const char* key, T& out) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return false;
    bool ok = false;
    if constexpr (std::is_same_v<T, std::string>) {
      ok = it->is_string();
    } else if constexpr (std::is_same_v<T, bool>) {
      ok = it->is_boolean();
    } else {
      // Integers only: 5 passes, while 5.0 is stored as a float and is refused.
      ok = it->is_number_integer();
    }
    if (!ok) {
      // Only the first error is kept, so the reply names the earliest bad member in the order the
      // route reads them.
      if (error_.empty()) error_ = std::string("member \"") + key + "\" has the wrong type";
      return false;
    }
    out = it->get<T>();
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  // A reference, so the JSON object must outlive this reader.
  const Json& obj_;
  std::string error_;
};

// The keys are the ones POST /control/settings reads, so this reply can be posted back as it is.
Json SettingsJSON(const Settings& s) {
  return {{"autoApprove", s.auto_approve},     {"msgpack", s.msgpack},
          {"legacyChannel", s.legacy_channel}, {"pairTtlSeconds", s.pair_ttl.count()},
          {"libraryBytes", s.library_bytes},   {"seq", s.seq}};
}

Json StateJSON(Backend& b) {
  // Started as an array so that an empty list is sent as [] and not null.
  Json pairings = Json::array();
  for (const Pairing& p : b.Pairings()) {
    // "expired" is worked out at the time of the request, and the exact moment of expiry already
    // counts as expired.
    pairings.push_back({{"code", p.code},
                        {"deviceId", p.device_id},
                        {"runnerId", p.runner_id},
                        {"name", p.name},
                        {"platform", p.platform},
                        {"role", p.role},
                        {"version", p.version},
                        {"capacityBytes", p.capacity_bytes},
                        {"freeBytes", p.free_bytes},
                        {"expired", b.Now() >= p.expires},
                        {"approved", p.approved},
                        {"claimed", p.claimed}});
  }
  Json runners = Json::array();
  for (const Runner& r : b.Runners()) {
    runners.push_back({{"id", r.id},
                       {"deviceId", r.device_id},
                       {"token", r.token},
                       {"name", r.name},
                       {"platform", r.platform},
                       {"role", r.role},
                       {"version", r.version},
                       {"capacityBytes", r.capacity_bytes},
                       {"freeBytes", r.free_bytes},
                       {"pushChannel", PushChannel(r.id)},
                       {"revoked", r.revoked}});
  }
  Json conns = Json::array();
  for (const ConnInfo& c : b.Connections()) {
    conns.push_back({{"id", c.id},
                     {"project", c.project},
                     {"session", c.session},
                     {"target", c.target},
                     {"origin", c.origin},
                     {"channels", c.channels}});
  }
  return {{"settings", SettingsJSON(b.CurrentSettings())},
          {"pairings", std::move(pairings)},
          {"runners", std::move(runners)},
          {"connections", std::move(conns)}};
}

// Reads one fault rule, with times 1 and no delay when they are absent. Type errors gathered by
// Fields are reported after the "merge" check, so a bad "merge" is named first.
std::optional<Rule> ParseRule(const Json& req, std::string* error) {
  Rule r;
  Fields f(req);
  f.Get("plugin", r.plugin);
  f.Get("action", r.action);
  f.Get("session", r.session);
  std::int64_t times = 1, delay = 0;
  f.Get("times", times);
  f.Get("delayMs", delay);
  f.Get("withhold", r.withhold);
  f.Get("drop", r.drop);
  std::string raw;
  // Assigned only when present, which keeps an absent "raw" distinct from an empty one; "msgpack"
  // below likewise keeps absent apart from false.
  if (f.Get("raw", raw)) r.raw = raw;
  bool msgpack = false;
  if (f.Get("msgpack", msgpack)) r.msgpack = msgpack;
  f.Get("error", r.error);
  f.Get("details", r.details);
  // Looked up directly because Fields has no object type. Unlike the other members, an explicit
  // null is an error here.
  if (auto m = req.find("merge"); m != req.end()) {
    if (!m->is_object()) {
      *error = "member \"merge\" must be an object";
      return std::nullopt;
    }
    r.merge = *m;
  }
  if (!f.error().empty()) {
    *error = f.error();
    return std::nullopt;
  }
  // Checked on the 64-bit values, before they are converted to the rule's own types.
  if (times < 0 || delay < 0) {
    *error = "\"times\" and \"delayMs\" must not be negative";
    return std::nullopt;
  }
  r.times = static_cast<int>(times);
  r.delay = std::chrono::milliseconds(delay);
  return r;
}

}  // namespace

Json FrameJSON(const Frame& f) {
  Json j = {{"index", f.index},     {"conn", f.conn},     {"project", f.project},
            {"session", f.session}, {"binary", f.binary}, {"size", f.bytes.size()}};
  // Bytes that JSON text could not carry unchanged go out as hex, so a test can still compare them
  // exactly. "size" counts raw bytes, half the length of "hex".
  if (!f.binary && ValidUTF8(f.bytes)) {
    j["text"] = f.bytes;
  } else {
    j["hex"] = Hex(f.bytes);
  }
  return j;
}

// When several sources are given, "raw" wins over "frame" and "frame" over "event". `req` must be
// a JSON object.
std::optional<Outgoing> BuildPush(const Json& req, std::string* error) {
  Fields f(req);
  std::string channel, raw, event;
  bool msgpack = false;
  std::int64_t pad_to = 0;
  f.Get("channel", channel);
  const bool has_raw = f.Get("raw", raw);
  const bool has_event = f.Get("event", event);
  f.Get("msgpack", msgpack);
  f.Get("padTo", pad_to);
  if (!f.error().empty()) {
    *error = f.error();
    return std::nullopt;
  }
  Outgoing out;
  if (has_raw) {
    if (pad_to != 0) {
      *error = "\"padTo\" does not apply to \"raw\"";
      return std::nullopt;
    }
    out.bytes = raw;
    // For raw text "msgpack" only marks the message as binary; the bytes are not encoded.
    out.binary = msgpack;
    return out;
  }
  Json frame;
  // Tests presence rather than value, so "frame": null is a valid push of null.
  if (auto it = req.find("frame"); it != req.end()) {
    frame = *it;
  } else if (has_event) {
    frame = {{"data", {{"event", event}, {"payload", req.value("payload", Json())}}},
             {"smh", "<:" + channel + ":" + event}};
  } else {
    *error = "a push needs \"frame\", \"raw\" or \"event\"";
    return std::nullopt;
  }
  // Captures `frame` by reference, so each call encodes the pad set just before it.
  auto encode = [&] {
    if (!msgpack) return Dump(frame);
    std::vector<std::uint8_t> b = Json::to_msgpack(frame);
    return std::string(b.begin(), b.end());
  };
  // Padding adds an object member, so arrays and scalars cannot be padded. Zero or a negative size
  // means no padding here.
  if (pad_to > 0) {
    if (!frame.is_object()) {
      *error = "\"padTo\" needs an object frame";
      return std::nullopt;
    }
    // The pad's own length header may grow with it, so converge in a few steps.
    std::string pad;
    for (int i = 0; i < 4; ++i) {
      // Overwrites a "pad" member the caller's frame may already have.
      frame["pad"] = pad;
      const auto size = static_cast<std::int64_t>(encode().size());
      if (size == pad_to) break;
      // Corrects the pad by the size still missing. {"a":1} with an empty pad is 16 bytes of JSON;
      // for padTo 20 the next pad is 0 + 20 - 16 = 4 characters, and the second round measures 20
      // and stops.
      const std::int64_t want = static_cast<std::int64_t>(pad.size()) + pad_to - size;
      if (want < 0) {
        *error = "\"padTo\" is smaller than the frame";
        return std::nullopt;
      }
      pad.assign(static_cast<std::size_t>(want), 'x');
    }
  }
  out.bytes = encode();
  // Some sizes cannot be reached in MessagePack, since a string's header grows from one byte to
  // two at 32 characters. {"a":1} takes 40 bytes with a pad of 31 and 42 with 32, so padTo 41
  // swings between them and ends here.
  if (pad_to > 0 && static_cast<std::int64_t>(out.bytes.size()) != pad_to) {
    *error = "cannot pad the frame to exactly \"padTo\" bytes";
    return std::nullopt;
  }
  out.binary = msgpack;
  return out;
}

ControlResponse HandleControl(Backend& b, const ControlRequest& req, bool may_wait) {
  const std::string_view target = req.target;
  const std::string path(target.substr(0, target.find('?')));
  const auto query = Query(target);

  Json body = Json::object();
  if (req.method == "POST") {
    // Parsing with exceptions off yields a discarded value for malformed text, which then fails
    // the object test. An empty POST body counts as {}.
    body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
    if (!body.is_object()) return BadRequest("the body must be a JSON object");
  }
  Fields f(body);
  // These get the full request and return nullopt for routes that are not theirs.
  if (auto r = HandleWantedControl(b, req, body)) return *r;
  if (auto r = HandlePushControl(b, req, body)) return *r;
  if (auto r = HandleBlobsControl(b, req, body)) return *r;

  if (req.method == "GET" && (path == "/control/state" || path == "/control/frames")) {
    std::uint64_t after = 0, timeout = 0, since = 0;
    // All three parameters are checked on both routes, though only the frames route uses "since".
    for (auto [key, dest] :
         {std::pair{"after", &after}, {"timeoutMs", &timeout}, {"since", &since}}) {
      if (auto it = query.find(key); it != query.end()) {
        auto v = ParseU64(it->second);
        if (!v) return BadRequest(std::string("bad query parameter ") + key);
        *dest = *v;
      }
    }
    // Read before the state itself. If a frame arrives in between, the reply holds it but carries
    // the older version, so the client's next wait returns at once; read afterwards, the version
    // could cover a change the reply lacks.
    const std::uint64_t version = b.Version();
    // "after" must really be present, since its default of 0 would also match version 0. With
    // after=7, version 7 waits and version 8 is answered now.
    if (may_wait && query.contains("after") && version <= after && timeout > 0) {
      ControlResponse r;
      r.wait_after = after;
      r.wait_timeout = std::chrono::milliseconds(timeout);
      return r;
    }
    Json out;
    if (path == "/control/state") {
      out = StateJSON(b);
    } else {
      out["frames"] = Json::array();
      for (const Frame& fr : b.Frames(since)) out["frames"].push_back(FrameJSON(fr));
    }
    out["version"] = version;
    return Reply(200, std::move(out));
  }
  if (req.method == "DELETE" && path == "/control/frames") {
    b.ClearFrames();
    return Reply(200, Json::object());
  }
  if (req.method == "DELETE" && path == "/control/rules") {
    b.ClearRules();
    return Reply(200, Json::object());
  }
  // Must come before the POST-only test below, because the library has a GET route too.
  if (auto r = HandleLibraryControl(b, req.method, path, body)) return std::move(*r);
  if (req.method != "POST") return Reply(404, {{"error", "no such control route"}});

  if (path == "/control/approve" || path == "/control/expire") {
    std::string code;
    f.Get("code", code);
    // A missing code and one of the wrong type both leave the string empty and get this answer.
    if (code.empty()) return BadRequest("\"code\" is required");
    if (path == "/control/expire") {
      return b.Expire(code) ? Reply(200, Json::object())
                            : Reply(404, {{"error", "unknown pair code"}});
    }
    std::string error;
    auto a = b.Approve(code, &error);
    // The status depends on the exact error text from Approve: "unknown pair code" gives 404 and
    // every other failure 410. Changing that text changes the status.
    if (!a) return Reply(error == "unknown pair code" ? 404 : 410, {{"error", error}});
    return Reply(200, {{"runnerId", a->runner_id}, {"runnerToken", a->token}});
  }
  if (path == "/control/runners") {
    Runner r;
    f.Get("name", r.name);
    f.Get("platform", r.platform);
    f.Get("role", r.role);
    f.Get("version", r.version);
    f.Get("token", r.token);
    if (!f.error().empty()) return BadRequest(f.error());
    auto a = b.AddRunner(std::move(r));
    return Reply(200, {{"runnerId", a.runner_id},
                       {"runnerToken", a.token},
                       {"pushChannel", PushChannel(a.runner_id)}});
  }
  if (path == "/control/revoke") {
    std::string who;
    f.Get("runner", who);
    if (who.empty()) return BadRequest("\"runner\" (an id or a token) is required");
    return b.Revoke(who) ? Reply(200, Json::object()) : Reply(404, {{"error", "unknown runner"}});
  }
  if (path == "/control/settings") {
    // Starting from the current settings lets the request name any subset. Errors are checked
    // before UpdateSettings, so a bad member changes nothing.
    Settings s = b.CurrentSettings();
    std::int64_t ttl = s.pair_ttl.count();
    f.Get("autoApprove", s.auto_approve);
    f.Get("msgpack", s.msgpack);
    f.Get("legacyChannel", s.legacy_channel);
    f.Get("pairTtlSeconds", ttl);
    f.Get("libraryBytes", s.library_bytes);
    f.Get("seq", s.seq);
    if (!f.error().empty()) return BadRequest(f.error());
    s.pair_ttl = std::chrono::seconds(ttl);
    b.UpdateSettings([&](Settings& cur) { cur = s; });
    return Reply(200, SettingsJSON(s));
  }
  if (path == "/control/rules") {
    std::string error;
    auto rule = ParseRule(body, &error);
    if (!rule) return BadRequest(error);
    b.AddRule(std::move(*rule));
    return Reply(200, Json::object());
  }
  if (path == "/control/push") {
    std::string error, channel, session;
    f.Get("channel", channel);
    f.Get("session", session);
    // Equal means both empty or both given; exactly one target passes.
    if (channel.empty() == session.empty())
      return BadRequest("give one of \"channel\", \"session\"");
    auto msg = BuildPush(body, &error);
    if (!msg) return BadRequest(error);
    const int n = channel.empty() ? b.PushToSession(session, *msg) : b.PushToChannel(channel, *msg);
    return Reply(200, {{"delivered", n}});
  }
  if (path == "/control/drop") {
    std::string session, mode = "abrupt";
    f.Get("session", session);
    f.Get("mode", mode);
    if (!f.error().empty()) return BadRequest(f.error());
    // An unknown mode is refused rather than treated as one of the two.
    if (mode != "abrupt" && mode != "handshake")
      return BadRequest("\"mode\" is abrupt or handshake");
    const int n = b.Drop(session, mode == "abrupt" ? CloseMode::abrupt : CloseMode::handshake);
    return Reply(200, {{"dropped", n}});
  }
  if (path == "/control/stall") {
    std::string session;
    f.Get("session", session);
    if (!f.error().empty()) return BadRequest(f.error());
    // Unlike drop, an empty session is refused here instead of meaning all.
    if (session.empty()) return BadRequest("give \"session\"");
    return Reply(200, {{"stalled", b.Stall(session)}});
  }
  return Reply(404, {{"error", "no such control route"}});
}

}  // namespace mirevo::devcloud
