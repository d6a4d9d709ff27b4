#include "tarvel_merkledb/views/metadata.h"

namespace tarvel_merkledb {

std::string_view index_type_name(IndexType type) noexcept {
  switch (type) {
    case IndexType::Map: return "Map";
    case IndexType::List: return "List";
    case IndexType::Entry: return "Entry";
    case IndexType::ValueSet: return "ValueSet";
    case IndexType::KeySet: return "KeySet";
    case IndexType::SparseList: return "SparseList";
    case IndexType::ProofList: return "ProofList";
    case IndexType::ProofMap: return "ProofMap";
    case IndexType::ProofEntry: return "ProofEntry";
    case IndexType::Tombstone: return "Tombstone";
    case IndexType::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::optional<IndexType> index_type_from_u32(std::uint32_t value) noexcept {
  if ((value >= 1 && value <= 9) || value == 254 || value == 255) return static_cast<IndexType>(value);
  return std::nullopt;
}

}  // namespace tarvel_merkledb
