/*
 * Turns bytes into base64 text and back. Encoding writes the standard alphabet without padding.
 * Decoding takes padded or unpadded text in the standard or the URL-safe alphabet and refuses text
 * whose leftover bits are not zero. Reading a record value goes through the same decoder and hands
 * its error text on.
 */
#include "tarvel_proto/base64.h"

namespace tarvel_proto {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int symbol_value(const char* alphabet, char c) {
  for (int i = 0; i < 64; ++i) {
    if (alphabet[i] == c) return i;
  }
  return -1;
}

}  // namespace

std::string ProtobufBase64::encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kStandard[(v >> 18) & 63];
    out += kStandard[(v >> 12) & 63];
    out += kStandard[(v >> 6) & 63];
    out += kStandard[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two symbols and two leftover bytes give three, with zero bits filling
  // the last symbol: 0xFF becomes "/w" (63, then 48).
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += kStandard[(v >> 18) & 63];
    out += kStandard[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kStandard[(v >> 18) & 63];
    out += kStandard[(v >> 12) & 63];
    out += kStandard[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> ProtobufBase64::decode(std::string_view text) {
  // Trimming the end first makes "QQ==" and "QQ" the same text; error offsets still fit the
  // caller's text because nothing is cut from its front.
  if (text.size() >= 2 && text.ends_with("==")) {
    text.remove_suffix(2);
  } else if (text.ends_with('=')) {
    text.remove_suffix(1);
  }
  // One '-' or '_' selects the URL-safe alphabet for the whole text, so a '+' or '/' beside it is
  // then an invalid symbol.
  const bool url_safe = text.find_first_of("-_") != std::string_view::npos;
  const char* alphabet = url_safe ? kUrlSafe : kStandard;

  // Padding left in the text must close the final group of four.
  std::size_t data_len = text.size();
  if (const auto pad = text.find('='); pad != std::string_view::npos) {
    for (std::size_t k = pad; k < text.size(); ++k) {
      if (text[k] != '=') return std::unexpected("invalid base64 symbol after padding at offset " + std::to_string(k));
    }
    if (text.size() % 4 != 0 || text.size() - pad > 2) {
      return std::unexpected("invalid base64 padding at offset " + std::to_string(pad));
    }
    data_len = pad;
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 3);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  int last = 0;
  for (std::size_t k = 0; k < data_len; ++k) {
    last = symbol_value(alphabet, text[k]);
    if (last < 0) return std::unexpected("invalid base64 symbol at offset " + std::to_string(k));
    acc = (acc << 6) | static_cast<std::uint32_t>(last);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet output, so what remains after the loop is the unused tail:
      // "/w" gives 0xFF and leaves 0, while "/x" leaves 1 and is refused below.
      acc &= (1u << bits) - 1;
    }
  }
  // Tested before the leftover bits, because a lone "A" leaves zero bits and would otherwise pass
  // as empty data.
  if (data_len % 4 == 1) return std::unexpected(std::string("base64 text ends with a lone 6-bit group"));
  if (acc != 0) {
    return std::unexpected("non-zero unused bits in the base64 symbol at offset " + std::to_string(data_len - 1));
  }
  return out;
}

tarvel_records::Result<ProtobufBase64> read_value(const tarvel_records::Node& node,
                                                  std::type_identity<ProtobufBase64>) {
  return tarvel_records::read_string_with<ProtobufBase64>(
      node, "base64-encoded byte array", [](std::string_view text) -> std::expected<ProtobufBase64, std::string> {
        auto bytes = ProtobufBase64::decode(text);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return ProtobufBase64{std::move(*bytes)};
      });
}

}  // namespace tarvel_proto
