// The query-string source: application/x-www-form-urlencoded pairs.

#include <string>

#include "tarvel_records/records.h"
#include "tarvel_records/utf8.h"

namespace tarvel_records {
namespace {

// The value of a hex digit in either case, or -1 for other characters, which is how the decoder
// below recognises a "%" that starts no escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space, then percent-escapes; a "%" not followed by two hex digits
// stays as it is. The bytes are then read as UTF-8 with replacement.
std::string decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. One escape may be just a part of a multi-byte
      // character, so UTF-8 is judged only on the finished bytes.
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8::decode_lossy(bytes);
}

}  // namespace

// Splits before decoding, so an escaped "%26" or "%3D" stays content. Order and repeated names are
// kept.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // "a=1&&b=2" gives two pairs.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // Only the first "=" separates: "a=b=c" has the value "b=c", and "a" alone has an empty one.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_component(name), decode_component(value));
  }
  return pairs;
}

// Values stay strings; the scalar readers parse their text when a number or boolean is wanted.
Node parse_query(std::string_view text) {
  Node root;
  root.kind = Node::Kind::Object;
  root.source = Source::Query;
  for (auto& [name, value] : parse_form_urlencoded(text)) {
    Node v;
    v.kind = Node::Kind::String;
    v.source = Source::Query;
    v.text = std::move(value);
    root.members.push_back(Member{std::move(name), Position{}, std::move(v)});
  }
  return root;
}

}  // namespace tarvel_records
