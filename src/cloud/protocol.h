#pragma once

// The frame format of the realtime link, apart from the socket: outgoing frames, the
// normalization of incoming messages, and reply decoding. Internal to the cloud area.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cloud/client.h"

namespace mirevo::cloud {

// {"data":body,"smh":">:session:project:plugin:action","uuid":uuid}, HTML-safe escaped.
std::string CallFrame(std::string_view session, std::string_view project, std::string_view plugin,
                      std::string_view action, const base::Json& body, std::string_view uuid);
// {"data":{},"smh":">:session:project:ping"}.
std::string HeartbeatFrame(std::string_view session, std::string_view project);
// {"data":{"channels":[...]},"smh":"<op>:session:project"}, op "+" or "-".
std::string SubscriptionFrame(std::string_view op, std::string_view session,
                              std::string_view project, const std::vector<std::string>& channels);

// The JSON text of an incoming message: text as it is; binary decoded as MessagePack and
// written as JSON, else used as it is when it is JSON; nullopt when unreadable.
std::optional<std::string> NormalizeMessage(std::string bytes, bool binary);

// The non-empty string member "uuid" of a JSON object message; empty otherwise.
std::string MessageUUID(std::string_view message);

// The reply text trimmed of surrounding white space, cut to 200 bytes and "…" when longer.
std::string Snippet(std::string_view reply);

// Decodes a call's reply: "resposta ilegível: …" when it is not a JSON object, an APIError
// when it carries "error", else the payload passed to `into` (when given).
base::Status DecodeReply(std::string_view reply, const ResultDecoder& into);

// The APIError for `message`.
base::Error MakeAPIError(std::string message);

}  // namespace mirevo::cloud
