#pragma once
// Strings as error and debug texts show them.

#include <string>
#include <string_view>

namespace tarvel {

// `text` in double quotes, with quotes, backslashes and control characters
// escaped ("\n", "\r", "\t", else "\u{1b}"); other bytes are kept as they are.
std::string quoted(std::string_view text);

}  // namespace tarvel
