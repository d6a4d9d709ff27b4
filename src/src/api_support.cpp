/*
 * Builds two fixed client errors for the registry's handlers and converts encoded input for them.
 * Base64 text becomes bytes, and bytes become text once they pass as UTF-8. Both converters report
 * bad input as an empty optional, so the calling handler chooses the reply.
 */
#include "api_support.h"

#include <array>

#include "tarvel_records/utf8.h"

namespace vask::api_detail {

Error invalid_signature() { return Error::forbidden().detail("Signature is invalid"); }
Error nul_in_text() { return Error::bad_request().detail("Text must not contain NUL characters"); }

std::optional<tarvel_crypto::Bytes> decode_base64(std::string_view text, Base64 alphabet) {
  // Maps each character to its 6-bit value and everything else, '=' included, to -1.
  static constexpr auto table = [](std::string_view chars) {
    std::array<std::int8_t, 256> out{};
    out.fill(-1);
    for (std::size_t i = 0; i < chars.size(); ++i) out[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
    return out;
  };
  static constexpr auto standard = table("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  static constexpr auto url_safe = table("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
  const auto& values = alphabet == Base64::Standard ? standard : url_safe;

  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  const std::string_view data = text.substr(0, text.size() - padding);
  // One leftover character carries 6 bits, too few for a byte.
  if (data.size() % 4 == 1) return std::nullopt;
  // Padding must make a whole group: "xx==" or "xxx=".
  if (padding > 0 && (data.size() % 4) + padding != 4) return std::nullopt;

  tarvel_crypto::Bytes out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : data) {
    const int value = values[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    // For "TWE=" (19, 22, 4), 12 bits give byte 77 and keep 6; then 6 * 64 + 4 = 388 gives 97 and
    // leaves two zero bits. "TWF=" would leave 1 and be refused.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  if (bits != 0) return std::nullopt;  // unused bits must be zero
  return out;
}

std::optional<std::string> utf8_text(const tarvel_crypto::Bytes& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (tarvel_records::utf8::find_invalid(text) != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace vask::api_detail
