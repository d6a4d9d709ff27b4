#include "tarvel_merkledb/views/system_schema.h"

#include <map>
#include <vector>

#include "aggregation.h"
#include "tarvel_base/panic.h"
#include "tarvel_merkledb/indexes/proof_list.h"

namespace tarvel_merkledb {

namespace detail {

void aggregator_open_stop(const AccessError& error) {
  tarvel::panic("Internal MerkleDB failure while aggregating state: " + error.debug_string());
}

void update_state_aggregators(Fork& fork) {
  auto changed = std::move(fork.patch().changed_aggregated);
  fork.patch().changed_aggregated.clear();
  // Hash everything first (reads the patch), then write each namespace's
  // aggregator through one live map at a time.
  std::map<std::string, std::vector<std::pair<std::string, Hash>>> by_namespace;
  const Snapshot* patch = &fork.patch();
  for (const auto& [address, ns] : changed) {
    by_namespace[ns].emplace_back(address.name, get_object_hash(*patch, address, !ns.empty()));
  }
  // A migration flush's removals come before this step's puts: an index the
  // flush replaced by a tombstone may have been created again under the same
  // name later in the fork, and its hash must stay.
  auto removed = std::move(fork.patch().removed_aggregated);
  fork.patch().removed_aggregated.clear();
  for (auto& [ns, entries] : by_namespace) {
    auto aggregator = get_state_aggregator(&fork, ns);
    if (ns.empty()) {
      for (const auto& name : removed) aggregator.remove(name);
      removed.clear();
    }
    for (auto& [name, hash] : entries) aggregator.put(name, hash);
  }
  // Opened in every case: this registers the default aggregator in a new database.
  auto aggregator = get_state_aggregator(&fork, "");
  for (const auto& name : removed) aggregator.remove(name);
}

}  // namespace detail

Hash get_object_hash(const Snapshot& snapshot, const ResolvedAddress& address, bool in_migration) {
  const IndexAddress index(address.name, std::nullopt, in_migration);
  Bytes full_name = index.fully_qualified_name();
  const Snapshot* access = &snapshot;
  std::optional<IndexMetadata<Bytes>> record;
  {
    View<const Snapshot*> pool(access, pool_address());
    record = pool.get<IndexMetadata<Bytes>>(ByteSpan(full_name));
  }
  if (!record) tarvel::panic("Metadata absent for aggregated index " + debug_string(address));
  const IndexType type = record->index_type;
  ViewWithMetadata<const Snapshot*> opened{View<const Snapshot*>(access, address), std::move(*record),
                                           std::move(full_name), false};
  switch (type) {
    case IndexType::ProofList: {
      auto [view, state] = std::move(opened).into_parts<std::uint64_t>();
      return ProofListIndex<const Snapshot*, Bytes>::from_parts(std::move(view), std::move(state)).object_hash();
    }
    case IndexType::ProofMap: {
      auto [view, state] = std::move(opened).into_parts<ProofPath>();
      return ProofMapIndex<const Snapshot*, Bytes, Bytes>::from_parts(std::move(view), std::move(state))
          .object_hash();
    }
    case IndexType::ProofEntry:
      return convert_metadata<Hash>(opened.metadata).state.value_or(Hash::zero());
    default:
      tarvel::panic("BUG: aggregated index " + debug_string(address) + " has the non-merkelised type " +
                    std::string(index_type_name(type)));
  }
}

}  // namespace tarvel_merkledb
