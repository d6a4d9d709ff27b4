#pragma once
// Strict UTF-8 validation for string fields.

#include <cstdint>
#include <span>

namespace tarvel_proto {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace tarvel_proto
