#include "cloud/protocol.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace mirevo::cloud {

namespace {

using base::Json;

// A JSON object parsed from text; nullopt when the text is not one.
std::optional<Json> parseObject(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A float holding a whole number within the 64-bit range becomes that integer, as a JSON
// encoder writes it in plain digits: MessagePack encoders (JavaScript's among them) send
// integers past 32 bits as floats.
void wholeFloatsToIntegers(nlohmann::json& j) {
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (std::trunc(d) != d) return;
    if (d >= -0x1p63 && d < 0x1p63) {
      j = static_cast<std::int64_t>(d);
    } else if (d >= 0 && d < 0x1p64) {
      j = static_cast<std::uint64_t>(d);
    }
    return;
  }
  if (j.is_structured()) {
    for (auto& v : j) wholeFloatsToIntegers(v);
  }
}

// ---- Values as written, cut from a JSON text that has parsed already.

constexpr std::string_view kJSONSpace = " \t\n\r";

void skipSpace(std::string_view t, std::size_t& i) {
  while (i < t.size() && kJSONSpace.find(t[i]) != std::string_view::npos) ++i;
}

// Moves `i` from the opening quote of a string literal to just past its closing quote.
void skipString(std::string_view t, std::size_t& i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      ++i;
      return;
    }
  }
}

// The text of the value that starts at `i`; moves `i` past it.
std::string_view valueText(std::string_view t, std::size_t& i) {
  const std::size_t start = i;
  if (i >= t.size()) return {};
  if (t[i] == '"') {
    skipString(t, i);
  } else if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        skipString(t, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
  } else {
    while (i < t.size() && std::string_view(",}] \t\n\r").find(t[i]) == std::string_view::npos) ++i;
  }
  return t.substr(start, i - start);
}

// Whether the member name `token` (with its quotes, possibly escaped) reads as `key`.
bool nameIs(std::string_view token, std::string_view key) {
  const std::string_view inner = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  const auto decoded = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == key;
}

// The text of member `key`'s value in the object text `obj`, as written; the last one when the
// name repeats, as the parsed object keeps it. nullopt when absent or `obj` is no object.
std::optional<std::string_view> rawMember(std::string_view obj, std::string_view key) {
  std::size_t i = 0;
  skipSpace(obj, i);
  if (i >= obj.size() || obj[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  for (;;) {
    skipSpace(obj, i);
    if (i >= obj.size() || obj[i] != '"') return found;
    const std::size_t name = i;
    skipString(obj, i);
    const std::string_view token = obj.substr(name, i - name);
    skipSpace(obj, i);
    if (i >= obj.size() || obj[i] != ':') return found;
    ++i;
    skipSpace(obj, i);
    const std::string_view value = valueText(obj, i);
    if (nameIs(token, key)) found = value;
    skipSpace(obj, i);
    if (i < obj.size() && obj[i] == ',') ++i;
  }
}

// The value's text as written in `text` when it is there, else the value written again.
std::string rawOr(std::optional<std::string_view> text, const Json& v) {
  return text ? std::string(*text) : base::DumpJSON(v, -1);
}

bool nonEmptyString(const Json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

}  // namespace

const base::Error& ErrNoProject() {
  static const base::Error e = base::Error::Sentinel(
      "nenhum projeto configurado: use `mirevo-runner pair --project <chave>` ou MIREVO_PROJECT",
      base::Retry::after_fix);
  return e;
}

std::string_view DefaultServer() { return MIREVO_DEFAULT_SERVER; }

std::string ServerBase(std::string_view server) {
  if (server.empty()) return std::string(DefaultServer());
  if (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server);
}

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::string> EndpointURL(std::string_view server, std::string_view project,
                                      std::string_view session) {
  if (project.empty()) return base::Fail(ErrNoProject());
  return ServerBase(server) + "/ws/" + PathEscape(project) + "/" + PathEscape(session);
}

std::string DeriveOrigin(std::string_view server, std::string_view origin) {
  if (!origin.empty()) return std::string(origin);
  std::string base = ServerBase(server);
  std::string_view rest(base);
  auto sep = rest.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  for (char c : rest.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  rest.remove_prefix(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "";
  return "https://" + std::string(authority);
}

std::optional<Push> ParsePush(std::string_view message) {
  auto obj = parseObject(message);
  if (!obj) return std::nullopt;
  return ParsePushObject(*obj, message);
}

std::optional<Push> ParsePushObject(const Json& message, std::string_view text) {
  const Json* obj = &message;
  Push p;
  if (const Json* smh = member(*obj, "smh")) {
    if (!smh->is_string()) return std::nullopt;
    p.SMH = smh->get<std::string>();
  }
  if (const Json* data = member(*obj, "data")) {
    // Data is handed on as the sender wrote it: numbers beyond 64 bits, escapes and all.
    const std::optional<std::string_view> data_text =
        text.empty() ? std::nullopt : rawMember(text, "data");
    p.Data = rawOr(data_text, *data);
    if (data->is_object()) {
      for (const char* key : {"event", "type", "kind"}) {
        if (const Json* v = member(*data, key); nonEmptyString(v)) {
          p.Event = v->get<std::string>();
          break;
        }
      }
      for (const char* key : {"payload", "data"}) {
        if (const Json* v = member(*data, key); v && (v->is_object() || v->is_null())) {
          p.Data = rawOr(data_text ? rawMember(*data_text, key) : std::nullopt, *v);
          break;
        }
      }
    }
  }
  if (p.Event.empty()) {
    if (auto colon = p.SMH.rfind(':'); colon != std::string::npos && colon + 1 < p.SMH.size()) {
      p.Event = p.SMH.substr(colon + 1);
    }
  }
  return p;
}

std::string CallFrame(std::string_view session, std::string_view project, std::string_view plugin,
                      std::string_view action, const Json& body, std::string_view uuid) {
  Json frame = Json::object();
  frame["data"] = body;
  frame["smh"] = fmt::format(">:{}:{}:{}:{}", session, project, plugin, action);
  frame["uuid"] = uuid;
  return base::DumpJSON(frame, -1);
}

std::string HeartbeatFrame(std::string_view session, std::string_view project) {
  Json frame = Json::object();
  frame["data"] = Json::object();
  frame["smh"] = fmt::format(">:{}:{}:ping", session, project);
  return base::DumpJSON(frame, -1);
}

std::string SubscriptionFrame(std::string_view op, std::string_view session,
                              std::string_view project, const std::vector<std::string>& channels) {
  Json frame = Json::object();
  frame["data"] = Json::object({{"channels", channels}});
  frame["smh"] = fmt::format("{}:{}:{}", op, session, project);
  return base::DumpJSON(frame, -1);
}

std::optional<Json> ParseMessage(std::string_view bytes, bool binary) {
  if (binary) {
    // nlohmann's own json keeps object members in a std::map, so the decoded maps come out
    // with sorted keys, like every map-built object.
    nlohmann::json decoded =
        nlohmann::json::from_msgpack(bytes, /*strict=*/true, /*allow_exceptions=*/false);
    if (!decoded.is_discarded()) {
      if (!decoded.is_object()) return std::nullopt;
      wholeFloatsToIntegers(decoded);
      return Json(decoded);
    }
  }
  return parseObject(bytes);
}

std::string MessageUUID(const Json& message) {
  const Json* uuid = member(message, "uuid");
  return nonEmptyString(uuid) ? uuid->get<std::string>() : "";
}

std::string Snippet(std::string_view reply) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = reply.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  reply = reply.substr(first, reply.find_last_not_of(kSpace) - first + 1);
  if (reply.size() <= 200) return std::string(reply);
  return std::string(reply.substr(0, 200)) + "…";
}

base::Error MakeAPIError(std::string message) {
  std::string text = message;
  return base::Error::Typed(std::move(text), APIError{std::move(message)})
      .WithRetry(base::Retry::never);
}

base::Status DecodeReply(std::string_view reply, const ResultDecoder& into) {
  auto outer = parseObject(reply);
  if (!outer) return base::Fail(base::Errorf("resposta ilegível: {}", Snippet(reply)));
  return DecodeReplyObject(*outer, into);
}

base::Status DecodeReplyObject(const Json& outer, const ResultDecoder& into) {
  const Json* payload = &outer;
  if (const Json* data = member(outer, "data"); data && data->is_object()) payload = data;
  for (const Json* obj : {payload, &outer}) {
    const Json* error = member(*obj, "error");
    if (!nonEmptyString(error)) continue;
    std::string message = error->get<std::string>();
    if (const Json* details = member(*obj, "details"); nonEmptyString(details)) {
      message += ": " + details->get<std::string>();
    }
    return base::Fail(MakeAPIError(std::move(message)));
  }
  if (into) return into(*payload);
  return {};
}

}  // namespace mirevo::cloud
