/*
 * Holds the backend's state in memory behind one mutex and turns each incoming frame into a
 * record, a state change and possibly a reply. OnMessage decodes and records the frame, then
 * routes it by its "smh" header; a call goes through the operation table, after which an installed
 * rule may alter the answer. Replies and due notifications are queued under the lock and run once
 * it is released. Changes that waiters should see go through BumpLocked, whose counter drives both
 * WaitFor and NotifyAfter. Pushes, drops and stalls likewise pick their connections under the lock
 * and call the transport without it.
 */
#include "devcloud/backend.h"

#include <algorithm>
#include <random>
#include <utility>

#include <openssl/rand.h>

namespace mirevo::devcloud {

namespace {

// A missing key, a value of another type and a non-object all give an empty string, so callers
// need only one test for "absent".
std::string StrMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The reply's wire text; invalid UTF-8 in echoed input must not abort the dump.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Outgoing Encode(const Json& j, bool msgpack) {
  Outgoing out;
  if (msgpack) {
    std::vector<std::uint8_t> bytes = Json::to_msgpack(j);
    out.bytes.assign(bytes.begin(), bytes.end());
    out.binary = true;
  } else {
    out.bytes = Dump(j);
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Stepping over the inserted text keeps a replacement that itself contains `from` from being
  // matched again, which could loop forever.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

bool Matches(const std::string& want, std::string_view got) { return want.empty() || want == got; }

}  // namespace

std::optional<Json> DecodeMessage(std::string_view bytes, bool binary) {
  if (binary) {
    // Strict mode matters: JSON text sent as binary starts with '{', byte 0x7B, which is the
    // complete MessagePack integer 123. Only the bytes left over after it make the decode fail and
    // let the text parser below have its turn.
    Json j = Json::from_msgpack(bytes.begin(), bytes.end(), true, false);
    if (!j.is_discarded()) return j;
  }
  Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist. In "a%4" the percent sign is at 1, and 1 + 2 reaches the size 3, so
    // the segment is malformed.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. It is decoded after the path was split, so it stays
    // inside the segment.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Backend::Backend(BackendOptions opts) : now_(std::move(opts.now)), settings_(opts.settings) {
  // Calling an empty std::function throws, so a missing clock is replaced once here and Now()
  // needs no test.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void Backend::SetTransport(Transport* t) { transport_ = t; }

std::chrono::system_clock::time_point Backend::Now() const { return now_(); }

std::string Backend::NewId(std::string_view prefix, std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // A test fixture may fall back to a weaker source; identifiers only need to be distinct.
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Wakes WaitFor directly. Callbacks from NotifyAfter are not run here; fireNotifications collects
// them before the caller's lock is released, so several bumps under one lock lead to one round of
// callbacks.
void Backend::BumpLocked() {
  ++version_;
  changed_.notify_all();
}

// An entry is due once the version has passed its number: at version 5 an entry for 4 fires and
// one for 5 stays. The partition is stable, so callbacks keep their order of registration.
void Backend::fireNotifications(std::vector<std::function<void()>>& out) {
  // Called with mu_ held: moves the due callbacks out so they run after the lock is released.
  auto due = std::stable_partition(notify_.begin(), notify_.end(),
                                   [this](const auto& n) { return n.first >= version_; });
  for (auto it = due; it != notify_.end(); ++it) out.push_back(std::move(it->second));
  // Erasing the moved-out entries is what makes each callback run just once.
  notify_.erase(due, notify_.end());
}

void Backend::OnOpen(ConnInfo info) {
  mutate([&] {
    const ConnId id = info.id;
    conns_[id] = std::move(info);
    BumpLocked();
  });
}

void Backend::OnClose(ConnId id) {
  mutate([&] {
    // A second close for the same id removes nothing and therefore wakes nobody.
    if (conns_.erase(id) != 0) BumpLocked();
  });
}

void Backend::OnMessage(ConnId id, std::string bytes, bool binary) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mu_);
    auto cit = conns_.find(id);
    // A message from a connection that is not open leaves no trace: no frame record and no new
    // version.
    if (cit == conns_.end()) return;
    ConnInfo& conn = cit->second;

    // Decoding comes first because the raw bytes are moved into the record just below.
    std::optional<Json> frame = DecodeMessage(bytes, binary);
    frames_.push_back(Frame{frame_base_ + frames_.size(), id, conn.project, conn.session, binary,
                            std::move(bytes)});
    // Every recorded frame counts as a change, including unreadable ones, so a test can wait for
    // bad input to arrive.
    BumpLocked();

    // Frames that cannot be read, or whose routing header is not for this connection, are
    // ignored the way a real backend would: no reply, and the connection stays.
    const std::string smh = frame ? StrMember(*frame, "smh") : std::string();
    const std::string route = ":" + conn.session + ":" + conn.project;
    // With session "s1" and project "p1", ">:s1:p1:blob:fetchDone" has its marker at 0, ":s1:p1"
    // from 1 on, and leaves ":blob:fetchDone" as the rest. The empty test must come first, since
    // compare throws when its start lies past the end.
    if (!smh.empty() && smh.compare(1, route.size(), route) == 0) {
      const std::string rest = smh.substr(1 + route.size());
      // A ping is recorded like any frame but gets no reply.
      if (smh[0] == '>' && rest.starts_with(":") && rest != ":ping") {
        handleCallLocked(conn, *frame, rest.substr(1), after);
      } else if ((smh[0] == '+' || smh[0] == '-') && rest.empty()) {
        // value() throws on anything but an object; a non-empty "smh" has already shown that the
        // frame is one.
        const Json data = (*frame).value("data", Json::object());
        auto chans = data.is_object() ? data.find("channels") : data.end();
        if (data.is_object() && chans != data.end() && chans->is_array()) {
          for (const Json& c : *chans) {
            if (!c.is_string()) continue;
            // Channels are a set, so subscribing twice or leaving a channel never joined changes
            // nothing. Entries that are not strings are skipped without rejecting the others.
            if (smh[0] == '+') {
              conn.channels.insert(c.get<std::string>());
            } else {
              conn.channels.erase(c.get<std::string>());
            }
          }
        }
      }
    }
    // Collected after the handler ran, so its changes count too. A reply is already in the list by
    // now and goes to the transport before any notification runs.
    fireNotifications(after);
  }
  // The mutex is not recursive: a callback that calls a public accessor would deadlock if this ran
  // inside the block above.
  for (auto& f : after) f();
}

// Runs the operation, lets a rule rewrite the outcome, and queues the send in `after` instead of
// sending, because mu_ is held throughout.
void Backend::handleCallLocked(const ConnInfo& conn, const Json& frame, const std::string& tail,
                               std::vector<std::function<void()>>& after) {
  const std::string uuid = StrMember(frame, "uuid");
  if (uuid.empty()) return;  // nothing to answer to
  // `tail` is what follows the routing prefix: plugin ":" action
  const std::size_t colon = tail.find(':');
  const std::string plugin = colon == std::string::npos ? tail : tail.substr(0, colon);
  const std::string action = colon == std::string::npos ? std::string() : tail.substr(colon + 1);

  // Static, so that `data` can refer to it when the frame carries no body; handlers then see JSON
  // null.
  static const Json kNull;
  auto dit = frame.find("data");
  const Json& data = dit != frame.end() ? *dit : kNull;

  CallResult result;
  const auto& ops = Operations();
  auto op = std::find_if(ops.begin(), ops.end(), [&](const Operation& o) {
    return o.plugin == plugin && o.action == action;
  });
  if (op == ops.end()) {
    result = CallResult::Err("unknown operation", plugin + ":" + action);
  } else {
    Runner* runner = nullptr;
    std::string token_error;
    if (op->auth == Auth::token) {
      runner = RunnerByTokenLocked(StrMember(data, "runnerToken"), &token_error);
    }
    // A token operation's handler is entered only with a resolved runner, so it may use ctx.runner
    // without a null test. For other operations the pointer stays null.
    if (op->auth == Auth::token && runner == nullptr) {
      result = CallResult::Err(token_error);
    } else {
      CallContext ctx{*this, conn, data, runner};
      result = op->handler(ctx);
    }
  }

  // Taken even when the operation is unknown or the token was refused, so such calls also use up
  // one of the rule's applications.
  std::optional<Rule> rule = takeRuleLocked(plugin, action, conn.session);
  if (rule && !rule->error.empty()) result = CallResult::Err(rule->error, rule->details);
  // A merge patch overwrites members and removes those it sets to null: {"a": null} deletes "a".
  // It touches successful results only, so a rule with both an error and a merge sends just the
  // error.
  if (rule && !rule->merge.is_null() && result.error.empty()) result.data.merge_patch(rule->merge);

  Json reply = Json::object();
  if (result.error.empty()) {
    reply["data"] = std::move(result.data);
  } else {
    // Errors travel inside "data", under the same uuid and header as a success.
    reply["data"] = Json{{"error", result.error}};
    if (!result.details.empty()) reply["data"]["details"] = result.details;
  }
  reply["smh"] = "<:" + conn.session + ":" + conn.project + ":" + plugin + ":" + action;
  reply["uuid"] = uuid;

  const bool msgpack = rule && rule->msgpack ? *rule->msgpack : settings_.msgpack;
  Outgoing out;
  // Raw bytes replace the encoded reply entirely. Their message type comes from the rule alone,
  // ignoring the backend-wide msgpack setting, so raw replies are text unless the rule says
  // otherwise.
  if (rule && rule->raw) {
    out.bytes = *rule->raw;
    ReplaceAll(out.bytes, "{uuid}", uuid);
    out.binary = rule->msgpack.value_or(false);
  } else {
    out = Encode(reply, msgpack);
  }
  if (rule) {
    // By now the handler has run and the rule has been counted; only the answer is missing.
    if (rule->withhold) return;
    out.delay = rule->delay;
    out.drop = rule->drop;
  }
  // Copied because the lambda runs after unlocking, when `conn` may already have been erased.
  Transport* t = transport_;
  const ConnId id = conn.id;
  after.push_back([t, id, out = std::move(out)]() mutable {
    if (t) t->Send(id, std::move(out));
  });
}

// The first match in order of installation wins, so a broad rule installed earlier hides a
// narrower one behind it.
std::optional<Rule> Backend::takeRuleLocked(std::string_view plugin, std::string_view action,
                                            std::string_view session) {
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!Matches(it->plugin, plugin) || !Matches(it->action, action) ||
        !Matches(it->session, session)) {
      continue;
    }
    // Copied before the erase, which invalidates the iterator. A rule with times 2 counts 2, 1, 0
    // and is then removed; one that starts at 0 skips the countdown and stays.
    Rule r = *it;
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    return r;
  }
  return std::nullopt;
}

// The pointer leads into runners_, so it may be used only while the lock is held.
Runner* Backend::RunnerByTokenLocked(std::string_view token, std::string* error) {
  if (token.empty()) {
    *error = "missing runnerToken";
    return nullptr;
  }
  auto t = token_to_runner_.find(std::string(token));
  auto r = t == token_to_runner_.end() ? runners_.end() : runners_.find(t->second);
  if (r == runners_.end()) {
    *error = "invalid runnerToken";
    return nullptr;
  }
  if (r->second.revoked) {
    *error = "revoked runnerToken";
    return nullptr;
  }
  return &r->second;
}

std::optional<Backend::Approval> Backend::ApproveLocked(std::string_view code, std::string* error) {
  auto it = pairings_.find(std::string(code));
  if (it == pairings_.end()) {
    *error = "unknown pair code";
    return std::nullopt;
  }
  Pairing& p = it->second;
  // Expiry matters only before approval. Approving the same code again, even late, returns the
  // first runner and token instead of making new ones.
  if (!p.approved && Now() >= p.expires) {
    *error = "pair code expired";
    return std::nullopt;
  }
  if (!p.approved) {
    Runner r;
    r.id = p.runner_id;
    r.device_id = p.device_id;
    r.token = NewId("rt_", 24);
    r.name = p.name;
    r.platform = p.platform;
    r.role = p.role;
    r.version = p.version;
    r.capacity_bytes = p.capacity_bytes;
    r.free_bytes = p.free_bytes;
    // The token index must be filled before `r` is moved into the map.
    token_to_runner_[r.token] = r.id;
    runners_[r.id] = std::move(r);
    p.approved = true;
    BumpLocked();
  }
  return Approval{p.runner_id, runners_[p.runner_id].token};
}

std::optional<Backend::Approval> Backend::Approve(std::string_view code, std::string* error) {
  return mutate([&] { return ApproveLocked(code, error); });
}

bool Backend::Expire(std::string_view code) {
  return mutate([&] {
    auto it = pairings_.find(std::string(code));
    if (it == pairings_.end()) return false;
    // Set in the past so that the next ApproveLocked refuses the code; one already approved is
    // unaffected.
    it->second.expires = Now() - std::chrono::seconds(1);
    BumpLocked();
    return true;
  });
}

Backend::Approval Backend::AddRunner(Runner r) {
  return mutate([&] {
    if (r.id.empty()) r.id = NewId("r_", 8);
    if (r.token.empty()) r.token = NewId("rt_", 24);
    // Copied first, because `r` is moved into the map below.
    Approval out{r.id, r.token};
    token_to_runner_[r.token] = r.id;
    runners_[r.id] = std::move(r);
    BumpLocked();
    return out;
  });
}

bool Backend::Revoke(std::string_view runner_id_or_token) {
  return mutate([&] {
    std::string id(runner_id_or_token);
    // Tried as a token first; if that finds nothing, the text is taken as a runner id.
    if (auto t = token_to_runner_.find(id); t != token_to_runner_.end()) id = t->second;
    auto r = runners_.find(id);
    if (r == runners_.end()) return false;
    // The runner stays in the map so that its token is reported as revoked rather than invalid.
    r->second.revoked = true;
    BumpLocked();
    return true;
  });
}

void Backend::AddRule(Rule r) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(r));
}

void Backend::ClearRules() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

void Backend::UpdateSettings(const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(mu_);
  // Runs with mu_ held, so `edit` must not call accessors that lock it. Waiters are not woken.
  edit(settings_);
}

Settings Backend::CurrentSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

int Backend::PushToChannel(std::string_view channel, const Outgoing& msg) {
  std::vector<ConnId> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : conns_) {
      if (c.channels.contains(std::string(channel))) ids.push_back(id);
    }
  }
  int n = 0;
  // A connection may close after its id was collected; Send then returns false and it is not
  // counted.
  for (ConnId id : ids) n += transport_ && transport_->Send(id, msg) ? 1 : 0;
  return n;
}

int Backend::PushToSession(std::string_view session, const Outgoing& msg) {
  std::vector<ConnId> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : conns_) {
      if (c.session == session) ids.push_back(id);
    }
  }
  int n = 0;
  for (ConnId id : ids) n += transport_ && transport_->Send(id, msg) ? 1 : 0;
  return n;
}

int Backend::Drop(std::string_view session, CloseMode mode) {
  std::vector<ConnId> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : conns_) {
      if (session.empty() || c.session == session) ids.push_back(id);
    }
  }
  int n = 0;
  for (ConnId id : ids) n += transport_ && transport_->Close(id, mode) ? 1 : 0;
  return n;
}

int Backend::Stall(std::string_view session) {
  std::vector<ConnId> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : conns_) {
      // Unlike in Drop, an empty session is no wildcard here.
      if (c.session == session) ids.push_back(id);
    }
  }
  int n = 0;
  for (ConnId id : ids) n += transport_ && transport_->Stall(id) ? 1 : 0;
  return n;
}

std::vector<Frame> Backend::Frames(std::uint64_t since) const {
  std::lock_guard lock(mu_);
  std::vector<Frame> out;
  for (const Frame& f : frames_) {
    if (f.index >= since) out.push_back(f);
  }
  return out;
}

void Backend::ClearFrames() {
  std::lock_guard lock(mu_);
  // Numbering continues across a clear: after frames 0 to 4 are removed the base is 5 and the next
  // frame gets index 5, so a `since` value remembered by a caller stays meaningful.
  frame_base_ += frames_.size();
  frames_.clear();
}

std::vector<ConnInfo> Backend::Connections() const {
  std::lock_guard lock(mu_);
  std::vector<ConnInfo> out;
  for (const auto& [id, c] : conns_) out.push_back(c);
  return out;
}

std::vector<Pairing> Backend::Pairings() const {
  std::lock_guard lock(mu_);
  std::vector<Pairing> out;
  for (const auto& [code, p] : pairings_) out.push_back(p);
  return out;
}

std::vector<Runner> Backend::Runners() const {
  std::lock_guard lock(mu_);
  std::vector<Runner> out;
  for (const auto& [id, r] : runners_) out.push_back(r);
  return out;
}

std::uint64_t Backend::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

bool Backend::WaitFor(const std::function<bool(const Backend&)>& pred,
                      std::chrono::milliseconds timeout) {
  // pred reads the state through the public accessors, which lock mu_ themselves; so test it
  // without the lock and wait on the version counter between tries.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read before testing: a change that lands between the test and the wait makes version_ differ
    // from `seen`, so the wait ends at once instead of missing it.
    const std::uint64_t seen = Version();
    if (pred(*this)) return true;
    std::unique_lock lock(mu_);
    if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) return pred(*this);
  }
}

void Backend::NotifyAfter(std::uint64_t after_version, std::function<void()> cb) {
  {
    std::lock_guard lock(mu_);
    // Test and registration share one lock, so no change can slip between them unnoticed.
    if (version_ <= after_version) {
      notify_.emplace_back(after_version, std::move(cb));
      return;
    }
  }
  cb();
}

}  // namespace mirevo::devcloud
