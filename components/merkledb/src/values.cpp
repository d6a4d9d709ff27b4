/*
 * Finds the first malformed UTF-8 sequence in a byte span and describes it, or returns nullopt
 * when there is none, as for empty input.
 */
#include "tarvel_merkledb/values.h"

namespace tarvel_merkledb {

std::optional<std::string> utf8_error(ByteSpan bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // The length counts the bytes of the bad sequence; zero means that the input ended inside a
  // character.
  auto fail = [&](std::size_t length) -> std::optional<std::string> {
    if (length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
           std::to_string(i);
  };
  auto cont = [&](std::size_t at) { return at < n && (bytes[at] & 0xC0) == 0x80; };
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      // These limits shut out overlong forms after E0 and F0, surrogates after ED, and code points
      // above U+10FFFF after F4.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return fail(1);
    }
    // The second byte has a narrower range for some leading bytes.
    if (i + 1 >= n) return fail(0);
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return fail(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return fail(0);
      // E2 82 41 fails here with k = 2, a bad sequence of 2 bytes, whereas E2 82 alone is
      // incomplete.
      if (!cont(i + k)) return fail(k);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace tarvel_merkledb
