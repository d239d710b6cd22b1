#pragma once

#include <string>
#include <string_view>

namespace mirevo::base {

// The text in double quotes with Go's %q escaping: `\"` and `\\`, the C escapes \a \b \f \n
// \r \t \v, other control characters and invalid UTF-8 bytes as \xNN, non-printable code
// points as \uNNNN or \UNNNNNNNN; printable UTF-8 is kept as it is. Never fails.
std::string Quote(std::string_view text);

// The text unchanged when every code point of it is printable (IsPrint) and well-formed UTF-8,
// otherwise Quote(text): a name shown in a line of output can then neither end that line nor
// steer the terminal. Never fails.
std::string QuoteIfUnprintable(std::string_view text);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space (Go's IsPrint).
bool IsPrint(char32_t c);

}  // namespace mirevo::base
