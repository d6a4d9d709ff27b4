/*
 * Ends the operation with a panic when a proof list grows too long or lacks a tree node; neither
 * function tests anything, so callers must have established the condition.
 */
#include "tarvel_merkledb/indexes/proof_list.h"

#include "tarvel_base/panic.h"

namespace tarvel_merkledb::detail {

void proof_list_too_long() {
  tarvel::panic(
      "Length of a `ProofListIndex` exceeding the maximum allowed value (72057594037927936). This should never "
      "happen in realistic scenarios. Please report this use case to the node's maintainers.");
}

void proof_list_node_missing(const ProofListKey& key) {
  tarvel::panic("BUG: ProofListIndex node is missing at height " + std::to_string(key.height) + ", index " +
                std::to_string(key.index));
}

}  // namespace tarvel_merkledb::detail
