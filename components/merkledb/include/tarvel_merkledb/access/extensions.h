#pragma once
// `AccessExt`: open one typed index by address from any access, stopping the
// node with "MerkleDB error: " + the error text when the address holds
// another type of index or the name is invalid. Code that must survive such
// a failure calls the index type's `from_access` itself.

#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/indexes/entry.h"
#include "tarvel_merkledb/indexes/key_set.h"
#include "tarvel_merkledb/indexes/list.h"
#include "tarvel_merkledb/indexes/map.h"
#include "tarvel_merkledb/indexes/proof_entry.h"
#include "tarvel_merkledb/indexes/proof_list.h"
#include "tarvel_merkledb/indexes/proof_map.h"
#include "tarvel_merkledb/indexes/value_set.h"

namespace tarvel_merkledb {

template <BinaryValue V, typename A>
Entry<AccessBase<A>, V> get_entry(A access, IndexAddress address) {
  return from_access_or_stop<Entry<AccessBase<A>, V>>(std::move(access), std::move(address));
}
template <BinaryValue V, typename A>
ProofEntry<AccessBase<A>, V> get_proof_entry(A access, IndexAddress address) {
  return from_access_or_stop<ProofEntry<AccessBase<A>, V>>(std::move(access), std::move(address));
}
template <BinaryValue V, typename A>
ListIndex<AccessBase<A>, V> get_list(A access, IndexAddress address) {
  return from_access_or_stop<ListIndex<AccessBase<A>, V>>(std::move(access), std::move(address));
}
template <BinaryKey K, BinaryValue V, typename A>
MapIndex<AccessBase<A>, K, V> get_map(A access, IndexAddress address) {
  return from_access_or_stop<MapIndex<AccessBase<A>, K, V>>(std::move(access), std::move(address));
}
template <BinaryValue V, typename A>
ProofListIndex<AccessBase<A>, V> get_proof_list(A access, IndexAddress address) {
  return from_access_or_stop<ProofListIndex<AccessBase<A>, V>>(std::move(access), std::move(address));
}
template <BinaryKey K, BinaryValue V, typename Mode = Hashed, typename A>
ProofMapIndex<AccessBase<A>, K, V, Mode> get_proof_map(A access, IndexAddress address) {
  return from_access_or_stop<ProofMapIndex<AccessBase<A>, K, V, Mode>>(std::move(access), std::move(address));
}
template <BinaryKey K, typename A>
KeySetIndex<AccessBase<A>, K> get_key_set(A access, IndexAddress address) {
  return from_access_or_stop<KeySetIndex<AccessBase<A>, K>>(std::move(access), std::move(address));
}
template <BinaryValue V, typename A>
ValueSetIndex<AccessBase<A>, V> get_value_set(A access, IndexAddress address) {
  return from_access_or_stop<ValueSetIndex<AccessBase<A>, V>>(std::move(access), std::move(address));
}

}  // namespace tarvel_merkledb
