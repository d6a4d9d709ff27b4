#pragma once
// The project's one hex codec: lower-case writing, reading of either case.
//
// Reading tells three failures apart: an odd number of digits, a character
// that is no hex digit (with the character and its byte position), and a
// decoded length other than the one required. Pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tarvel_crypto/bytes.h"

namespace tarvel_crypto {

struct HexError {
  enum class Kind { OddLength, InvalidCharacter, InvalidLength };

  Kind kind = Kind::OddLength;
  char character = 0;         // InvalidCharacter: the offending byte
  std::size_t position = 0;   // InvalidCharacter: its byte offset
  std::size_t expected = 0;   // InvalidLength: bytes required
  std::size_t actual = 0;     // InvalidLength: bytes the text holds

  std::string message() const;
  bool operator==(const HexError&) const = default;
};

// Two lower-case hex digits per byte.
std::string hex_encode(ByteSpan bytes);

// Decodes a text of any even length.
std::expected<Bytes, HexError> hex_decode(std::string_view text);

// Decodes a text of exactly 2 * out.size() digits into `out`. The whole text
// is checked before anything is written: on failure `out` is unchanged.
std::expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, HexError> hex_decode_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  auto done = hex_decode_into(text, out);
  if (!done) return std::unexpected(done.error());
  return out;
}

// Appends the hex of the first min(4, n) bytes followed by "...".
void write_short_hex(std::string& out, ByteSpan bytes);

}  // namespace tarvel_crypto
