#pragma once
// Small helpers shared by the core tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel_proto_testing/protoc.h"
#include "tarvel_testing/hex.h"

namespace tarvel_test {

using Bytes = std::vector<std::uint8_t>;

using tarvel_testing::hex;
using tarvel_testing::to_hex;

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
