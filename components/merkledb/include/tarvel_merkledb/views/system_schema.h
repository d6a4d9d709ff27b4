#pragma once
// State aggregation: the state hash is the object hash of the default state
// aggregator, a merkelised map from index names to index hashes kept in the
// database itself ("__STATE_AGGREGATOR__" with the namespace as group key;
// the empty namespace is the default one, a migration namespace has its own).
// Aggregators are brought up to date when a fork becomes a patch.

#include <string>
#include <string_view>

#include "tarvel_merkledb/indexes/proof_map.h"

namespace tarvel_merkledb {

inline constexpr std::string_view kStateAggregatorName = "__STATE_AGGREGATOR__";

namespace detail {
[[noreturn]] void aggregator_open_stop(const AccessError& error);
}  // namespace detail

// The aggregator of namespace `ns`, opened without name validation: through a
// fork a missing one is registered, through a snapshot or patch it reads as
// an empty map.
template <RawAccess T>
ProofMapIndex<T, std::string, Hash> get_state_aggregator(T access, std::string_view ns) {
  const IndexAddress address(std::string(kStateAggregatorName), Bytes(ns.begin(), ns.end()));
  auto opened = get_or_create_unchecked(std::move(access), address, IndexType::ProofMap);
  if (!opened) detail::aggregator_open_stop(opened.error());
  auto [view, state] = std::move(*opened).template into_parts<ProofPath>();
  return ProofMapIndex<T, std::string, Hash>::from_parts(std::move(view), std::move(state));
}

// The index hash of one aggregated index, read through `snapshot` (a patch):
// a proof list's or map's object hash, a proof entry's stored hash (zero when
// empty). A missing record or a non-merkelised type stops the node.
Hash get_object_hash(const Snapshot& snapshot, const ResolvedAddress& address, bool in_migration);

// System-wide data read through one access.
template <RawAccess T>
class SystemSchema {
 public:
  explicit SystemSchema(T access) : access_(std::move(access)) {}
  // The object hash of the default aggregator; nothing is cached.
  Hash state_hash() const { return get_state_aggregator(access_, "").object_hash(); }

 private:
  T access_;
};

}  // namespace tarvel_merkledb
