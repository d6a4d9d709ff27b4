/*
 * Converts between bytes and hexadecimal text, writing lower case and reading either case.
 * Decoding takes two passes: the whole text is checked first, and only text that passed reaches
 * the unchecked decoder, so a failed call leaves the caller's buffer as it was. Errors travel as
 * values whose filled-in fields depend on their kind, and become text when message() is called.
 */
#include "tarvel_crypto/hex.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarvel_crypto {
namespace {

constexpr char DIGITS[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks evenness and digits; the first fault from the left is reported.
std::expected<void, HexError> check(std::string_view text) {
  // Parity comes before digits, so "0x1" is reported as odd rather than for its 'x'.
  if (text.size() % 2 != 0) return std::unexpected(HexError{.kind = HexError::Kind::OddLength});
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit_value(text[i]) < 0) {
      return std::unexpected(
          HexError{.kind = HexError::Kind::InvalidCharacter, .character = text[i], .position = i});
    }
  }
  return {};
}

void decode_checked(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size() / 2; ++i) {
    // The high digit comes first: "7f" gives 7 << 4 | 15 = 127. A -1 from digit_value would
    // silently spoil the byte, hence the need for check() beforehand.
    out[i] = static_cast<std::uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
  }
}

}  // namespace

std::string HexError::message() const {
  switch (kind) {
    case Kind::OddLength: return "odd number of hex digits";
    case Kind::InvalidCharacter: {
      const auto byte = static_cast<unsigned char>(character);
      // Control and non-ASCII bytes are shown as escapes, which keeps the message printable.
      if (byte >= 0x20 && byte < 0x7f) return fmt::format("invalid hex character '{}' at position {}", character, position);
      return fmt::format("invalid hex character '\\x{:02x}' at position {}", byte, position);
    }
    case Kind::InvalidLength:
      return fmt::format("invalid hex length: expected {} bytes, got {}", expected, actual);
  }
  return "invalid hex";
}

std::string hex_encode(ByteSpan bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
  }
  return out;
}

std::expected<Bytes, HexError> hex_decode(std::string_view text) {
  if (auto ok = check(text); !ok) return std::unexpected(ok.error());
  Bytes out(text.size() / 2);
  decode_checked(text, out.data());
  return out;
}

std::expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (auto ok = check(text); !ok) return ok;
  // Tested after check(), so malformed text is reported as such even when its length is wrong too.
  if (text.size() / 2 != out.size()) {
    return std::unexpected(
        HexError{.kind = HexError::Kind::InvalidLength, .expected = out.size(), .actual = text.size() / 2});
  }
  decode_checked(text, out.data());
  return {};
}

void write_short_hex(std::string& out, ByteSpan bytes) {
  // The min keeps first() in range for inputs under four bytes.
  out += hex_encode(bytes.first(std::min<std::size_t>(4, bytes.size())));
  out += "...";
}

}  // namespace tarvel_crypto
