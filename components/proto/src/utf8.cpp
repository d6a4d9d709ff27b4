/*
 * Walks the bytes one sequence at a time: the lead byte fixes the length and the range of the
 * second byte, and later bytes need only be continuations.
 */
#include "utf8.h"

namespace tarvel_proto {

bool valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c == 0xe0) {
      len = 3;
      // A smaller second byte would be an overlong form: e0 80 80 would encode U+0000 in three
      // bytes.
      lo = 0xa0;
    } else if (c == 0xed) {
      len = 3;
      hi = 0x9f;  // no surrogates
    } else if (c >= 0xe1 && c <= 0xef) {
      len = 3;
    } else if (c == 0xf0) {
      len = 4;
      lo = 0x90;
    } else if (c >= 0xf1 && c <= 0xf3) {
      len = 4;
    } else if (c == 0xf4) {
      len = 4;
      hi = 0x8f;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // Must precede the reads below, which index up to i + len - 1.
    if (n - i < len) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace tarvel_proto
