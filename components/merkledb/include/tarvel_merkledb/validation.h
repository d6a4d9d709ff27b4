#pragma once
// Index name rules. Names hold only ASCII letters, digits, "_", "-" and ".";
// a name that begins with "__" and holds no "." is reserved for the storage
// engine's own indexes. Pure functions, callable from any thread.

#include <cstdint>
#include <expected>
#include <string_view>

#include "tarvel_merkledb/access/error.h"

namespace tarvel_merkledb {

inline constexpr std::string_view kAllowedFullNameChars = "a-zA-Z0-9 and _-.";
inline constexpr std::string_view kAllowedComponentChars = "a-zA-Z0-9 and _-";

// The check run on every index opened through an access, after prefixing:
// reserved, then empty, then characters; the first failure wins.
std::expected<void, AccessErrorKind> check_index_valid_full_name(std::string_view name);
// For names already known to be valid (service instance names, migration
// namespaces): an empty name or one with a character other than letters,
// digits, "_" and "-" stops the node.
void assert_valid_name_component(std::string_view name);
// True when every byte is a letter, digit, "_" or "-" (so "" is valid).
bool is_valid_index_name_component(std::string_view name) noexcept;
bool is_allowed_index_name_char(std::uint8_t c) noexcept;

}  // namespace tarvel_merkledb
