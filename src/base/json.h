#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace mirevo::base {

using Json = nlohmann::ordered_json;

// Serialises `j` the way every report, local file and backend frame is written: members in
// insertion order, `indent` spaces per level (-1 for compact), and strings escaped HTML-safely
// (< > & U+2028 U+2029 as \u003c \u003e \u0026 \u2028 \u2029). No trailing line feed.
std::string DumpJSON(const Json& j, int indent);

// Parses JSON text; a syntax error becomes an Error with the parser's message.
Result<Json> ParseJSON(std::string_view text);

// Looks up `key` in object `j`: an exact match first, else the first key equal without
// regard to ASCII letter case. Returns nullptr when absent or when `j` is not an object.
const Json* FindKey(const Json& j, std::string_view key);

}  // namespace mirevo::base
