/*
 * Typed reads of single members from a parsed JSON object, with errors that name the key. An
 * absent or null member succeeds and leaves the output as the caller set it.
 */
#include "config/json_fields.h"

#include <limits>

namespace mirevo::config {

base::Status readString(const base::Json& obj, std::string_view key, std::string& out) {
  const base::Json* v = base::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string())
    return base::Fail(base::Errorf("{}: expected a string, got {}", key, v->type_name()));
  out = v->get<std::string>();
  return {};
}

base::Status readInt64(const base::Json& obj, std::string_view key, std::int64_t& out) {
  const base::Json* v = base::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return {};
  // The JSON library counts unsigned numbers as integers too, and parses non-negative ones as
  // unsigned. Those go to the range check below, where 9223372036854775808 is refused instead of
  // wrapping negative.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
    return base::Fail(base::Errorf("{}: number {} out of range", key, u));
  }
  // A fraction shows its value, as in "number 1.5"; other types show only their name.
  std::string got = v->is_number() ? "number " + v->dump() : std::string(v->type_name());
  return base::Fail(base::Errorf("{}: expected an integer, got {}", key, got));
}

base::Status requireObject(const base::Json& j) {
  if (!j.is_object())
    return base::Fail(base::Errorf("expected a JSON object, got {}", j.type_name()));
  return {};
}

}  // namespace mirevo::config
