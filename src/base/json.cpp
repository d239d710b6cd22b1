/*
 * Writes and parses JSON and looks up object members. DumpJSON escapes the finished text, since a
 * backslash added to the values beforehand would itself be escaped.
 */
#include "base/json.h"

#include <algorithm>
#include <cctype>

namespace mirevo::base {

std::string DumpJSON(const Json& j, int indent) {
  // Non-ASCII text stays as UTF-8, which the byte test for E2 80 A8 and E2 80 A9 below needs.
  // Invalid UTF-8 is replaced instead of throwing.
  std::string raw = j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  // These characters can only occur inside string literals, so escaping them in the whole
  // text is the same as escaping them in every string.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

const Json* FindKey(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  // The pointer refers into j. With {"ID":1,"id":2}, "id" finds 2 here, while "Id" finds 1 in the
  // loop below.
  if (auto it = j.find(key); it != j.end()) return &*it;
  auto equal_fold = [&](std::string_view a) {
    return a.size() == key.size() &&
           std::equal(a.begin(), a.end(), key.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (equal_fold(it.key())) return &*it;
  }
  return nullptr;
}

}  // namespace mirevo::base
