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

// The text with every control character that could end a log line or steer a terminal
// escaped: \n and \r as such, other C0 controls (but the tab) and DEL as \xNN, the C1
// controls as \u00NN. Everything else, invalid UTF-8 included, is kept byte for byte, so a
// line without such characters comes back unchanged. Sinks apply it to each line, so a value
// from outside can never forge a log line of its own.
std::string OneLine(std::string_view text);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space (Go's IsPrint).
bool IsPrint(char32_t c);

}  // namespace mirevo::base
