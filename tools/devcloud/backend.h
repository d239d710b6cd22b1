#pragma once

// The protocol logic of the local stand-in backend: pairing, runners and tokens, subscriptions,
// the table of call handlers, the fault rules that tests install, and the record of every frame
// received. No networking here: a Transport delivers what the backend sends, so this file and
// its tests never see Beast.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "devcloud/library.h"

namespace mirevo::devcloud {

using Json = nlohmann::json;  // std::map members: replies go out with sorted keys
using ConnId = std::uint64_t;
using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// One message toward a runner.
struct Outgoing {
  std::string bytes;
  bool binary = false;                 // MessagePack instead of JSON text
  std::chrono::milliseconds delay{0};  // sent (or the connection dropped) after this long
  bool drop = false;                   // end the connection instead of sending `bytes`
};

enum class CloseMode { abrupt, handshake };

// What the backend needs from the network layer. Both calls are non-blocking and thread-safe;
// they return false when the connection is already gone.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool Send(ConnId id, Outgoing msg) = 0;
  virtual bool Close(ConnId id, CloseMode mode) = 0;
  // Stops reading the connection once the message being read has arrived (that one is still
  // handled): the peer's writes then fill the socket buffers and block, as with a backend
  // that hangs. The connection stays open.
  virtual bool Stall(ConnId id) = 0;
};

// A frame as the backend received it, byte for byte.
struct Frame {
  std::uint64_t index = 0;  // 0, 1, 2, ... in arrival order across all connections
  ConnId conn = 0;
  std::string project;
  std::string session;
  bool binary = false;
  std::string bytes;
};

struct ConnInfo {
  ConnId id = 0;
  std::string project;  // decoded from the URL path
  std::string session;
  std::string target;  // the request target as sent, still escaped
  std::string origin;  // the Origin header, empty when absent
  std::set<std::string> channels;
};

struct Pairing {
  std::string code;
  std::string device_id;
  std::string runner_id;
  std::string name, platform, role, version;
  std::int64_t capacity_bytes = 0, free_bytes = 0;
  std::chrono::system_clock::time_point expires;
  bool approved = false;
  bool claimed = false;
};

struct Runner {
  std::string id;
  std::string device_id;
  std::string token;
  std::string name, platform, role, version;
  std::int64_t capacity_bytes = 0, free_bytes = 0;
  std::int64_t diary_seq = 0;
  bool revoked = false;
};

// A fault to apply to the replies of matching calls. Empty `plugin`, `action` or `session`
// match anything. The handler still runs (its effects on the state happen); the rule changes
// only what goes back.
struct Rule {
  std::string plugin, action, session;
  int times = 1;  // applications left; 0 means every matching call
  std::chrono::milliseconds delay{0};
  bool withhold = false;           // no reply at all
  bool drop = false;               // end the connection instead of replying
  std::optional<std::string> raw;  // reply with these bytes; "{uuid}" becomes the call's uuid
  std::optional<bool> msgpack;     // reply encoding for this call
  std::string error, details;      // reply with this backend error instead of the result
  Json merge;                      // JSON merge patch applied to the result ("data")
};

struct Settings {
  bool auto_approve = false;
  bool msgpack = false;         // replies as MessagePack binary messages
  bool legacy_channel = false;  // hello names the channel "channel", not "pushChannel"
  std::chrono::seconds pair_ttl{600};
  std::int64_t library_bytes = 0;
  std::int64_t seq = 0;  // the server's diary sequence reported by hello
};

struct BackendOptions {
  Settings settings;
  SystemClock now;  // empty: the system clock
};

// Result of a call handler: the reply's "data", or a backend error.
struct CallResult {
  Json data = Json::object();
  std::string error, details;

  static CallResult Ok(Json data) { return CallResult{std::move(data), {}, {}}; }
  static CallResult Err(std::string error, std::string details = {}) {
    return CallResult{Json::object(), std::move(error), std::move(details)};
  }
};

class Backend;
class Blobs;
class Wanted;

// The files wanted on runners and their download endpoint (wanted.h).
std::shared_ptr<Wanted> MakeWanted();
// The upload address and the runner's blob answers (blobs.h).
std::shared_ptr<Blobs> MakeBlobs();

// What a handler sees: the request body, the connection, and for token-bearing operations the
// runner the token belongs to. Called with the backend's state lock held: never block.
struct CallContext {
  Backend& backend;
  const ConnInfo& conn;
  const Json& data;
  Runner* runner;  // set when the operation requires a token
};

enum class Auth { none, token };

struct Operation {
  std::string plugin;
  std::string action;
  Auth auth = Auth::none;
  std::function<CallResult(CallContext&)> handler;
};

// The operations the backend answers, in one table (operations.cpp). New operations are added
// there and nowhere else.
const std::vector<Operation>& Operations();

// The push channel that hello hands out to a runner.
std::string PushChannel(std::string_view runner_id);

class Backend {
 public:
  explicit Backend(BackendOptions opts);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // The transport must outlive every later call; set once before the first connection.
  void SetTransport(Transport* t);

  // --- Called by the network layer.
  void OnOpen(ConnInfo info);
  void OnClose(ConnId id);
  // One incoming WebSocket message; replies go out through the transport.
  void OnMessage(ConnId id, std::string bytes, bool binary);

  // --- Control operations (tests, the control API). Thread-safe.
  struct Approval {
    std::string runner_id, token;
  };
  // Approves a pending code; error text when the code is unknown or expired.
  std::optional<Approval> Approve(std::string_view code, std::string* error);
  // Makes a code expire now; false when unknown.
  bool Expire(std::string_view code);
  // Creates a paired runner directly (an empty token gets a fresh one).
  Approval AddRunner(Runner r);
  // Revokes by runner id or token; false when neither is known.
  bool Revoke(std::string_view runner_id_or_token);
  void AddRule(Rule r);
  void ClearRules();
  void UpdateSettings(const std::function<void(Settings&)>& edit);
  Settings CurrentSettings() const;
  // Sends a message to every connection subscribed to `channel`; returns how many got it.
  int PushToChannel(std::string_view channel, const Outgoing& msg);
  // Sends a message to every connection of `session`; returns how many got it.
  int PushToSession(std::string_view session, const Outgoing& msg);
  // Ends every connection of `session` (all connections when empty); returns how many.
  int Drop(std::string_view session, CloseMode mode);
  // Stalls every connection of `session` (Transport::Stall); returns how many.
  int Stall(std::string_view session);

  std::vector<Frame> Frames(std::uint64_t since = 0) const;
  void ClearFrames();
  std::vector<ConnInfo> Connections() const;
  std::vector<Pairing> Pairings() const;
  std::vector<Runner> Runners() const;

  // A counter that grows with every change a test may wait for (frame, connection, pairing,
  // claim, runner). The control API's long poll and WaitFor use it.
  std::uint64_t Version() const;
  // Blocks until `pred` holds or `timeout` passes, testing it again after every change;
  // returns whether it held. `pred` may call the accessors above. For in-process tests.
  bool WaitFor(const std::function<bool(const Backend&)>& pred, std::chrono::milliseconds timeout);
  // Calls `cb` once, from some thread, as soon as Version() exceeds `after` (at once if it
  // already does). The callback must not block.
  void NotifyAfter(std::uint64_t after, std::function<void()> cb);

  // The announced sets and the diary (library.h), copied under the state lock.
  Library LibrarySnapshot() const;
  // Changes them under the state lock and wakes the waiters.
  void EditLibrary(const std::function<void(Library&)>& edit);

  // --- For handlers (state lock held by the caller).
  std::chrono::system_clock::time_point Now() const;
  Settings& settings() { return settings_; }
  Library& library() { return library_; }
  std::map<std::string, Pairing>& pairings() { return pairings_; }
  std::map<std::string, Runner>& runners() { return runners_; }
  // Thread-safe on its own: no state lock needed.
  Wanted& wanted() { return *wanted_; }
  Blobs& blobs() { return *blobs_; }
  // A new random identifier: `prefix` and 2*`bytes` lower-case hex digits.
  static std::string NewId(std::string_view prefix, std::size_t bytes);
  // Marks a change that waiters should see; state lock held.
  void BumpLocked();
  // Approve() with the state lock held.
  std::optional<Approval> ApproveLocked(std::string_view code, std::string* error);
  // Resolves a token to a runner; the error names "runnerToken". State lock held.
  Runner* RunnerByTokenLocked(std::string_view token, std::string* error);

 private:
  void handleCallLocked(const ConnInfo& conn, const Json& frame, const std::string& tail,
                        std::vector<std::function<void()>>& after);
  std::optional<Rule> takeRuleLocked(std::string_view plugin, std::string_view action,
                                     std::string_view session);
  void fireNotifications(std::vector<std::function<void()>>& out);
  // Runs `f` under mu_, then the notifications it made due, after mu_ is released.
  template <typename F>
  auto mutate(F&& f) {
    std::vector<std::function<void()>> due;
    std::unique_lock lock(mu_);
    auto finish = [&] {
      fireNotifications(due);
      lock.unlock();
      for (auto& cb : due) cb();
    };
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      finish();
    } else {
      auto r = f();
      finish();
      return r;
    }
  }

  // Constant after construction.
  SystemClock now_;
  Transport* transport_ = nullptr;  // set before the first connection

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Settings settings_;
  std::map<ConnId, ConnInfo> conns_;
  std::map<std::string, Pairing> pairings_;  // by code
  std::map<std::string, Runner> runners_;    // by id
  std::map<std::string, std::string> token_to_runner_;
  std::vector<Rule> rules_;
  Library library_;
  std::vector<Frame> frames_;
  std::uint64_t frame_base_ = 0;  // index of frames_[0] (frames cleared before it)
  std::uint64_t version_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> notify_;

  // Has its own lock.
  std::shared_ptr<Wanted> wanted_ = MakeWanted();
  std::shared_ptr<Blobs> blobs_ = MakeBlobs();
};

// Decodes an incoming message the way the runner's own reader does: text as JSON, binary as
// MessagePack, else binary bytes as JSON text. Empty when unreadable.
std::optional<Json> DecodeMessage(std::string_view bytes, bool binary);

// Percent-decodes one URL path segment; empty when malformed.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace mirevo::devcloud
