/*
 * Builds the panic messages for records that fail to serialize or to be read as keys, and shortens
 * dotted type names.
 */
#include "tarvel_merkledb/record_values.h"

#include "tarvel_base/panic.h"

namespace tarvel_merkledb::detail {

void record_serialize_stop(std::string_view type_name) {
  tarvel::panic("Failed to serialize `BinaryValue` for " + std::string(type_name));
}

void record_key_read_stop(std::string_view type_name, const std::string& error) {
  tarvel::panic("Failed to read `" + std::string(type_name) + "` key: " + error);
}

// "a.b.Name" gives "Name", and a name without a dot comes back whole. The result points into the
// caller's characters.
std::string_view short_type_name(std::string_view full_name) {
  auto dot = full_name.rfind('.');
  return dot == std::string_view::npos ? full_name : full_name.substr(dot + 1);
}

}  // namespace tarvel_merkledb::detail
