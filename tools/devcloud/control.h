#pragma once

// The control API that tests and scripts drive over HTTP on the same loopback port as the
// WebSocket endpoint, under /control/. Requests and replies are JSON. Routes:
//
//   GET    /control/state      version, settings, pairings, runners, connections
//   GET    /control/frames     every frame received: ?since=<index>
//   DELETE /control/frames     forget the frames received so far
//   POST   /control/approve    {"code"}                      -> {"runnerId","runnerToken"}
//   POST   /control/expire     {"code"}
//   POST   /control/runners    {"name","platform","role","version","token"} -> a paired runner
//   POST   /control/revoke     {"runner": id or token}
//   POST   /control/settings   {"autoApprove","msgpack","legacyChannel","pairTtlSeconds",
//                               "libraryBytes","seq"} (any subset)
//   POST   /control/rules      one fault rule (see Rule): {"plugin","action","session","times",
//                               "delayMs","withhold","drop","raw","msgpack","error","details","merge"}
//   DELETE /control/rules      remove every rule
//   POST   /control/push       {"channel" or "session", "frame" | "raw" | "event"+"payload",
//                               "msgpack", "padTo"}       -> {"delivered": n}
//   POST   /control/drop       {"session" (empty: all), "mode": "abrupt" | "handshake"}
//   GET    /control/library, POST /control/announce, POST /control/diary: see library.h
//   POST   /control/stall      {"session"}: read no more after the next message -> {"stalled": n}
//   POST   /control/fetch, POST /control/thumb: blob and thumbnail requests, see pushes.h
//   GET, POST, DELETE /control/uploads; GET, DELETE /control/answers: see blobs.h
//
// GET routes take ?after=<version>&timeoutMs=<ms>: the answer waits until the state version
// exceeds <version> or the time passes, so a test waits for a frame or a pairing without polling.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devcloud/backend.h"

namespace mirevo::devcloud {

struct ControlRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string target;  // path and query
  std::string body;
};

struct ControlResponse {
  int status = 200;
  Json body = Json::object();
  // Set when the request asks to wait: answer again once Version() exceeds this or after
  // `wait_timeout`, calling HandleControl with `may_wait` false.
  std::optional<std::uint64_t> wait_after;
  std::chrono::milliseconds wait_timeout{0};
};

// Serves one control request. Never blocks.
ControlResponse HandleControl(Backend& backend, const ControlRequest& req, bool may_wait);

// JSON views of the state, shared by the control API and in-process tests' diagnostics.
Json FrameJSON(const Frame& f);

// Builds the message of a push request: "frame" (any JSON value) as it is, "raw" text as it
// is, or {"data":{"event":E,"payload":P},"smh":"<:channel:E"} from "event" and "payload";
// "msgpack" encodes it as MessagePack and "padTo" grows it with a "pad" member to exactly that
// many bytes. The error text is set when the request is malformed.
std::optional<Outgoing> BuildPush(const Json& req, std::string* error);

}  // namespace mirevo::devcloud
