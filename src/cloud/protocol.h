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

// An incoming message parsed once, for the reader and the caller it hands a reply to: text as
// JSON; binary as MessagePack (maps with sorted keys), else as JSON; nullopt when unreadable
// or not an object.
std::optional<base::Json> ParseMessage(std::string_view bytes, bool binary);

// The non-empty string member "uuid" of a message object; empty otherwise.
std::string MessageUUID(const base::Json& message);

// ParsePush() of a message already parsed into an object. `text` is the message's JSON text
// when it came as text: Data is then cut from it as written; without it (a message decoded
// from MessagePack) Data is the value written again.
std::optional<Push> ParsePushObject(const base::Json& message, std::string_view text = {});

// The reply text trimmed of surrounding white space, cut to 200 bytes and "…" when longer.
std::string Snippet(std::string_view reply);

// Decodes a call's reply: "resposta ilegível: …" when it is not a JSON object, an APIError
// when it carries "error", else the payload passed to `into` (when given).
base::Status DecodeReply(std::string_view reply, const ResultDecoder& into);
// DecodeReply() of a reply already parsed into an object.
base::Status DecodeReplyObject(const base::Json& reply, const ResultDecoder& into);

// The APIError for `message`.
base::Error MakeAPIError(std::string message);

}  // namespace mirevo::cloud
