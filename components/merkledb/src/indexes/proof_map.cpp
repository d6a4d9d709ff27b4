/*
 * Joins two runs of proof entries and raises the panics for absent rows and values.
 */
#include "tarvel_merkledb/indexes/proof_map.h"

#include <algorithm>

#include "tarvel_base/panic.h"

namespace tarvel_merkledb {

std::vector<MapProofEntry> combine_hashes(std::vector<MapProofEntry> left, std::vector<MapProofEntry> right) {
  // The right run arrives back to front: [a, b] and [d, c] give [a, b, c, d].
  std::reverse(right.begin(), right.end());
  for (auto& item : right) left.push_back(std::move(item));
  return left;
}

namespace detail {
void proof_map_row_missing(const ProofPath& path) {
  tarvel::panic("BUG: ProofMapIndex row is missing at path " + path.start_from(0).to_text());
}
void proof_map_value_absent() { tarvel::panic("Value for the given key is absent"); }
}  // namespace detail

}  // namespace tarvel_merkledb
