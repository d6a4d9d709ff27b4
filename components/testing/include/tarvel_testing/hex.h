#pragma once
// Byte strings in tests, written as hex digits with optional blanks between
// bytes ("0a 12 ff"), both ways.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel_testing {

// The bytes of `text`; blanks are skipped. Test inputs only: no checks.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Lower-case hex with one blank between bytes.
inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace tarvel_testing
