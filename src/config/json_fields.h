#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace mirevo::config {

// Decoding helpers shared by config.json and defaults.json. A key is found exactly, else without
// regard to case; an absent key or null leaves `out` untouched; a value of another JSON type is
// an error naming the key.
base::Status readString(const base::Json& obj, std::string_view key, std::string& out);
base::Status readInt64(const base::Json& obj, std::string_view key, std::int64_t& out);

// Fails unless `j` is a JSON object.
base::Status requireObject(const base::Json& j);

}  // namespace mirevo::config
