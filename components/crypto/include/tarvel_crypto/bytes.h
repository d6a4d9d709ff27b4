#pragma once
// Byte strings as the whole project passes them around: owned `Bytes`, and
// read-only `ByteSpan` views for arguments.

#include <cstdint>
#include <span>
#include <vector>

namespace tarvel_crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

}  // namespace tarvel_crypto
