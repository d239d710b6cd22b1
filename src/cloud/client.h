#pragma once

// The realtime link to the backend: one lazily opened WebSocket connection per Client that
// carries request/reply calls, subscriptions and pushes. The public API is blocking and takes
// a Context; the socket work runs on the client's own I/O thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace mirevo::cloud {

// "nenhum projeto configurado: …": every operation of a Client without a project key fails
// with this sentinel before any network activity. Test with Error::Is().
const base::Error& ErrNoProject();

// An error the backend reported in a reply; the error's text is exactly Message. Found in a
// chain with As<APIError>(); classified Retry::never (repeating the request gives the same
// answer), and Call never retries it.
struct APIError {
  std::string Message{};
};

// The built-in realtime backend URL (a build setting), used when a client is given no server.
std::string_view DefaultServer();

// A parsed push frame.
struct Push {
  std::string SMH{};    // the frame's routing header, possibly empty
  std::string Event{};  // the event name, possibly empty
  std::string Data{};   // raw JSON text of the event's data; empty when the frame had none

  bool operator==(const Push&) const = default;
};

// Parses one incoming message (JSON text, already normalized from MessagePack) into a Push;
// nullopt when it is not an object or its "smh" is not a string.
std::optional<Push> ParsePush(std::string_view message);

// Called once per push, on a task of the client's: pushes may be handled concurrently and in
// any order, so the handler must be thread-safe. It may block (it holds one of the client's
// push slots while it runs, and pushes beyond the slots wait their turn).
using PushHandler = std::function<void(const Push&)>;

// Decodes a reply's payload into the caller's result; its error fails the attempt (and Call
// may retry). Result records match member names exactly first, then without regard to case
// (base::FindKey).
using ResultDecoder = std::function<base::Status(const base::Json& payload)>;

// Derived values of the wire protocol, exposed for the pairing and status code and the tests.
//
// `server` with one trailing "/" removed, or DefaultServer() when empty.
std::string ServerBase(std::string_view server);
// Percent-encoding of one URL path segment: letters, digits and - _ . ~ $ & + : = @ are kept.
std::string PathEscape(std::string_view segment);
// "<server base>/ws/<escaped project>/<escaped session>"; ErrNoProject when project is empty.
base::Result<std::string> EndpointURL(std::string_view server, std::string_view project,
                                      std::string_view session);
// `origin` when set; else "https://" and the host (with port) of the server base, whatever its
// scheme; empty (no Origin header) when the base has no host.
std::string DeriveOrigin(std::string_view server, std::string_view origin);

// A client's settings. Zero or negative durations mean the defaults.
struct ClientOptions {
  std::string Server{};     // base URL (ws:// or wss://); empty: DefaultServer()
  std::string Project{};    // project key; required by every operation
  std::string Origin{};     // Origin header of the opening handshake; empty: derived
  std::string SessionID{};  // session identity; empty: "ws-" and a new UUIDv4 on first use
  std::chrono::nanoseconds Timeout{0};      // wait for one reply; default 30 s
  std::chrono::nanoseconds DialTimeout{0};  // bound on opening a connection; default 15 s
  // Pushes handled at once. The reader never waits for a slot: a push that finds every slot
  // taken waits in a queue of at most MaxQueuedPushes pushes and MaxQueuedPushBytes bytes
  // (of their routing header, event and data), taken in order by the handlers' tasks as they
  // finish; one that finds the queue full too is dropped. So a flood can neither start
  // unbounded threads, nor take unbounded memory, nor stall replies, and a burst is not lost.
  std::size_t MaxPushTasks = 64;
  std::size_t MaxQueuedPushes = 1024;
  std::size_t MaxQueuedPushBytes = 64u << 20;
};

inline constexpr std::chrono::seconds kDefaultTimeout{30};
inline constexpr std::chrono::seconds kDefaultDialTimeout{15};
inline constexpr std::chrono::seconds kHeartbeatEvery{25};
inline constexpr std::chrono::seconds kHeartbeatWriteTimeout{10};
inline constexpr std::chrono::milliseconds kRetryDelay{500};
inline constexpr std::size_t kMaxMessageBytes = 32u << 20;

// The reason of a connection the runner ended (drop, Close): "conexão fechada pelo runner".
inline constexpr std::string_view kClosedByRunner = "conexão fechada pelo runner";
// The reason of a connection that ended with no recorded error: "conexão encerrada".
inline constexpr std::string_view kConnectionEnded = "conexão encerrada";

// One lazily opened connection to the realtime backend, shared by every operation of this
// client and reopened on the next operation after it dies. Every operation is thread-safe;
// calls from several threads share the connection and are matched to their replies by uuid.
// Timers (heartbeat, reply timeout, retry delay, dial deadline) run on the given clock.
class Client {
 public:
  // A client for `server` (empty: DefaultServer()) and project `project`, every other
  // setting at its default. The clock must outlive the client.
  static std::unique_ptr<Client> New(std::string server, std::string project,
                                     const base::Clock& clock);

  Client(ClientOptions opts, const base::Clock& clock);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the connection and joins the client's threads, push handlers included. Must not run
  // on a push handler of this client.
  ~Client();

  // The settings as given (Server after defaulting; SessionID once generated).
  std::string Server() const;
  std::string Project() const;
  // The session identity, generated ("ws-" + UUIDv4) and kept on first use when none was set.
  base::Result<std::string> SessionID();
  // Changes the reply timeout and the dial bound for later operations (<= 0: the defaults).
  void SetTimeout(std::chrono::nanoseconds timeout);
  void SetDialTimeout(std::chrono::nanoseconds dial_timeout);

  // One request/reply exchange with `plugin`:`action`, carrying `body` as the frame's "data"
  // (serialized as given: build map-like bodies with sorted keys). The reply's payload goes to
  // `into` when given. At most two attempts, 500 ms apart; an APIError or the end of `ctx` is
  // returned at once. Errors: ErrNoProject, "conectando em …", the write error, "sem resposta
  // de …", "conexão com o zentrel caiu antes da resposta de …", "resposta ilegível: …",
  // APIError, the decoder's error, or the context's error.
  base::Status Call(const base::Context& ctx, std::string_view plugin, std::string_view action,
                    const base::Json& body, const ResultDecoder& into = nullptr);
  // Call() that stores the payload itself into `*out` when given.
  base::Status Call(const base::Context& ctx, std::string_view plugin, std::string_view action,
                    const base::Json& body, base::Json* out);

  // Sends a subscribe frame ("+") for `channels` on the current connection (dialling when
  // needed); no reply is awaited. That connection becomes the subscribed one.
  base::Status Subscribe(const base::Context& ctx, const std::vector<std::string>& channels);
  // Sends an unsubscribe frame ("-"); on the subscribed connection it clears the subscription.
  base::Status Unsubscribe(const base::Context& ctx, const std::vector<std::string>& channels);

  // Sets the handler that the next connection captures when it is dialled; a connection that
  // is already open keeps the one it captured.
  void SetPushHandler(PushHandler handler);

  // Blocks until the subscribed connection (else the current one, dialling when needed) dies,
  // and returns its reason; or until `ctx` ends, and returns the context's error; or the dial
  // error / ErrNoProject. Never returns success.
  base::Error Wait(const base::Context& ctx);

  // Ends the current connection with "conexão fechada pelo runner" (no closing handshake, no
  // unsubscribe frame). The next operation dials again.
  void Close();

  struct Impl;  // defined in client.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirevo::cloud
