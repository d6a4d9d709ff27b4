#pragma once
// Strict UTF-8 checks (no overlong forms, surrogates, code points above
// U+10FFFF or cut sequences), shared by the text readers and the protobuf
// decoder's string fields. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel_records::utf8 {

// The offset of the first byte that does not start or continue a valid UTF-8
// sequence, or npos when the whole text is valid.
std::size_t find_invalid(std::string_view text);

// Decodes `bytes` as UTF-8, putting U+FFFD in place of each maximal invalid
// subsequence.
std::string decode_lossy(std::string_view bytes);

}  // namespace tarvel_records::utf8
