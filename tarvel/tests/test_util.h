#pragma once
// Small helpers shared by the core tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel_proto_testing/protoc.h"

namespace tarvel_test {

using Bytes = std::vector<std::uint8_t>;

// Hex digits with optional blanks between bytes.
inline Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The import roots of the core files, with the well-known copies.
inline std::vector<std::string> proto_roots() {
  std::vector<std::string> roots;
  std::string all = TARVEL_PROTO_ROOTS;
  std::size_t start = 0;
  while (start <= all.size()) {
    const auto end = all.find('|', start);
    roots.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  roots.push_back(tarvel_proto_testing::well_known_dir());
  return roots;
}

}  // namespace tarvel_test
