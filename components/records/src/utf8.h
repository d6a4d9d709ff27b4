#pragma once
// UTF-8 checks shared by the readers.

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
