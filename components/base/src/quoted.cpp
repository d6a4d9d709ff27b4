/*
 * Escapes text byte by byte; `quoted` adds the surrounding quotes. Bytes from 0x80 up pass
 * through, so UTF-8 sequences stay whole.
 */
#include "tarvel_base/quoted.h"

#include <fmt/core.h>

namespace tarvel {

std::string quoted(std::string_view text) { return "\"" + escaped(text) + "\""; }

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Where `char` is signed, bytes from 0x80 up are negative and would pass as control
        // characters without the cast.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace tarvel
