#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mirevo::base {

// The bytes as lower-case hexadecimal digits, two per byte.
std::string HexEncode(std::string_view bytes);

// The bytes that the hexadecimal digits (either case) stand for. Errors read like Go's
// encoding/hex: "encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view hex);

}  // namespace mirevo::base
