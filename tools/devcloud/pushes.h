#pragma once

// Blob and thumbnail requests pushed to a runner, as the web gallery's do: a "blob.fetch" or
// "thumb.make" event on the runner's push channel. Tests send them in-process or through the
// control API:
//
//   POST /control/fetch   {"runner", "requestId"?, "sha256", "variant", "maxPixels",
//                          "uploadUrl", "key"}            -> {"requestId", "delivered"}
//   POST /control/thumb   {"runner", "sha256", "maxPixels", "uploadUrl", "key"}
//                                                          -> {"delivered"}
//
// The members other than "runner" form the push's payload as given (a fetch without
// "requestId" gets a fresh one), so a test can also send payloads of the wrong shape.

#include <optional>
#include <string>
#include <string_view>

#include "devcloud/backend.h"
#include "devcloud/control.h"

namespace mirevo::devcloud {

// The push frame of `event` with `payload` on the channel of `runner_id`:
// {"data":{"event":E,"payload":P},"smh":"<:<channel>:E"}.
Outgoing RunnerPush(std::string_view runner_id, std::string_view event, const Json& payload);

// Pushes a "blob.fetch" with `payload` to the runner; a payload object without "requestId" gets
// a fresh one. Returns the request id (empty when the payload names none and is no object) and
// sets `delivered` to the number of connections that got it.
std::string PushBlobFetch(Backend& b, std::string_view runner_id, Json payload, int* delivered);
// Pushes a "thumb.make" with `payload` to the runner; returns the number of connections.
int PushThumbMake(Backend& b, std::string_view runner_id, const Json& payload);

// Serves POST /control/fetch and /control/thumb; nullopt for other routes.
std::optional<ControlResponse> HandlePushControl(Backend& b, const ControlRequest& req,
                                                 const Json& body);

}  // namespace mirevo::devcloud
