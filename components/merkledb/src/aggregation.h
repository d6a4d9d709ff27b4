#pragma once
// The state aggregation step of `Fork::into_patch`.

namespace tarvel_merkledb {
class Fork;
namespace detail {
// Writes the hashes of the fork's changed merkelised indexes into their state
// aggregators and removes the names a migration flush dropped; the writes go
// through the fork's working patch.
void update_state_aggregators(Fork& fork);
}  // namespace detail
}  // namespace tarvel_merkledb
