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
inline std::vector<std::string> proto_roots() { return tarvel_proto_testing::import_roots(TARVEL_PROTO_ROOTS); }

}  // namespace tarvel_test
