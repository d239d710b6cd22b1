/*
 * Wraps an event and its payload in a push frame and sends it on a runner's channel through the
 * backend. In-process callers use the two push functions directly; the control handler reaches the
 * same functions after taking the runner's id out of the request body.
 */
#include "devcloud/pushes.h"

namespace mirevo::devcloud {

Outgoing RunnerPush(std::string_view runner_id, std::string_view event, const Json& payload) {
  // Runner "r_1" and event "thumb.make" give the smh value "<:runner.r_1:thumb.make".
  const Json frame = {{"data", {{"event", event}, {"payload", payload}}},
                      {"smh", "<:" + PushChannel(runner_id) + ":" + std::string(event)}};
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  return Outgoing{.bytes = frame.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

std::string PushBlobFetch(Backend& b, std::string_view runner_id, Json payload, int* delivered) {
  std::string id;
  if (payload.is_object()) {
    auto it = payload.find("requestId");
    if (it == payload.end()) {
      id = Backend::NewId("req_", 8);
      payload["requestId"] = id;
    } else if (it->is_string()) {
      // A requestId that is not a string is sent unchanged, and the returned id stays empty.
      id = it->get<std::string>();
    }
  }
  const int n =
      b.PushToChannel(PushChannel(runner_id), RunnerPush(runner_id, "blob.fetch", payload));
  if (delivered) *delivered = n;
  return id;
}

int PushThumbMake(Backend& b, std::string_view runner_id, const Json& payload) {
  return b.PushToChannel(PushChannel(runner_id), RunnerPush(runner_id, "thumb.make", payload));
}

std::optional<ControlResponse> HandlePushControl(Backend& b, const ControlRequest& req,
                                                 const Json& body) {
  // Without a '?', find gives npos and substr keeps the whole target.
  const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  if (req.method != "POST" || (path != "/control/fetch" && path != "/control/thumb"))
    return std::nullopt;
  ControlResponse r;
  auto runner = body.find("runner");
  // find on a body that is not an object returns end(), so such a body gets the 400 as well.
  if (runner == body.end() || !runner->is_string() || runner->get<std::string>().empty()) {
    r.status = 400;
    r.body = {{"error", "give \"runner\""}};
    return r;
  }
  const std::string runner_id = runner->get<std::string>();
  Json payload = body;
  payload.erase("runner");
  if (path == "/control/thumb") {
    r.body = {{"delivered", PushThumbMake(b, runner_id, payload)}};
    return r;
  }
  int delivered = 0;
  const std::string id = PushBlobFetch(b, runner_id, std::move(payload), &delivered);
  r.body = {{"delivered", delivered}, {"requestId", id}};
  return r;
}

}  // namespace mirevo::devcloud
