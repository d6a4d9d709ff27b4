/*
 * Checks index names, either whole or one component at a time. The full-name check allows dots and
 * returns an error, while the component check refuses dots and panics.
 */
#include "tarvel_merkledb/validation.h"

#include "tarvel_base/panic.h"

namespace tarvel_merkledb {

bool is_allowed_index_name_char(std::uint8_t c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// True for an empty name as well, so callers that need a name test for that themselves.
bool is_valid_index_name_component(std::string_view name) noexcept {
  for (char c : name) {
    if (!is_allowed_index_name_char(static_cast<std::uint8_t>(c))) return false;
  }
  return true;
}

std::expected<void, AccessErrorKind> check_index_valid_full_name(std::string_view name) {
  // Only undotted names are reserved: "__a" is refused here, while "__a.b" goes on to the
  // character check.
  if (name.size() >= 2 && name.starts_with("__") && name.find('.') == std::string_view::npos) {
    return std::unexpected(AccessErrorKind::reserved_name());
  }
  if (name.empty()) return std::unexpected(AccessErrorKind::empty_name());
  for (char c : name) {
    if (!is_allowed_index_name_char(static_cast<std::uint8_t>(c)) && c != '.') {
      return std::unexpected(AccessErrorKind::invalid_chars(std::string(name), kAllowedFullNameChars));
    }
  }
  return {};
}

void assert_valid_name_component(std::string_view name) {
  if (name.empty()) tarvel::panic(AccessErrorKind::empty_name().debug_string());
  if (!is_valid_index_name_component(name)) {
    tarvel::panic(AccessErrorKind::invalid_chars(std::string(name), kAllowedComponentChars).debug_string());
  }
}

}  // namespace tarvel_merkledb
