/*
 * Steps through a byte string one UTF-8 sequence at a time, either to find the first bad offset or
 * to copy it with replacement characters. Both walks rely on one checker, which returns a
 * sequence's length, or 0 together with the number of bytes to skip.
 */
#include "tarvel_records/utf8.h"

#include <cstdint>

namespace tarvel_records::utf8 {
namespace {

// Length of the valid sequence starting at `i`, or 0 when the sequence is
// invalid; `consumed` receives the maximal invalid subpart in that case.
std::size_t valid_sequence(std::string_view text, std::size_t i, std::size_t& consumed) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t needed = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    needed = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    needed = 2;
    // Narrows the second byte: after E0, values under A0 would be overlong, and after ED, values
    // over 9F would encode surrogates.
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    needed = 3;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= needed; ++k) {
    if (i + k >= text.size()) return 0;
    const std::uint8_t b = byte(i + k);
    if (b < lower || b > upper) return 0;
    // The narrowed range holds for the second byte only.
    lower = 0x80;
    upper = 0xBF;
    consumed = k + 1;
  }
  return needed + 1;
}

}  // namespace

std::size_t find_invalid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t consumed = 0;
    const std::size_t len = valid_sequence(text, i, consumed);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t len = valid_sequence(bytes, i, consumed);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // At least 1, so the loop advances: E2 82 41 skips two bytes, then keeps the A.
      i += consumed;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace tarvel_records::utf8
