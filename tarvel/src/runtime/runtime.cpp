/*
 * Gives a runtime's display name, falling back to its number when the id is not one of the two
 * known ones.
 */
#include "tarvel/runtime/runtime.h"

namespace tarvel {

std::string runtime_name(std::uint32_t id) {
  if (id == to_u32(RuntimeIdentifier::Tarvel)) return std::string(to_string(RuntimeIdentifier::Tarvel));
  if (id == to_u32(RuntimeIdentifier::Java)) return std::string(to_string(RuntimeIdentifier::Java));
  return "Runtime with ID " + std::to_string(id);
}

}  // namespace tarvel
