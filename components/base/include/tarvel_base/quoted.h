#pragma once
// Strings as error and debug texts show them.

#include <string>
#include <string_view>

namespace tarvel {

// `text` in double quotes, with quotes, backslashes and control characters
// escaped ("\n", "\r", "\t", else "\u{1b}"); other bytes are kept as they are.
std::string quoted(std::string_view text);

// `text` escaped as `quoted` escapes it, without the quotes: for text from
// outside (a peer's address, a request's field) inside a fixed log text, so
// that it can neither end the line nor forge another.
std::string escaped(std::string_view text);

}  // namespace tarvel
