#pragma once
// `ProofEntry`: the merkelised single value. Its state is the value's object
// hash, which is also the index's contribution to the state hash (zero when
// empty). One thread at a time.

#include <optional>

#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/crypto_encodings.h"
#include "tarvel_merkledb/hash.h"

namespace tarvel_merkledb {

template <RawAccess T, BinaryValue V>
class ProofEntry {
 public:
  template <typename A>
    requires std::same_as<AccessBase<A>, T>
  static std::expected<ProofEntry, AccessError> from_access(A access, IndexAddress address) {
    auto opened = get_or_create_view(std::move(access), std::move(address), IndexType::ProofEntry);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto [view, state] = std::move(*opened).template into_parts<Hash>();
    return ProofEntry(std::move(view), std::move(state));
  }

  std::optional<V> get() const { return view_.template get<V>(Unit{}); }
  bool exists() const { return view_.contains(Unit{}); }
  // Stores the value's hash as the state first, then the value (the write
  // stops on a read-only access after the in-memory state changed).
  void set(V value) {
    state_.set(tarvel_merkledb::object_hash(value));
    view_.put(Unit{}, std::move(value));
  }
  void remove() {
    state_.unset();
    view_.remove(Unit{});
  }
  // The stored hash of the value, or zero; the value is not read.
  Hash object_hash() const { return state_.get().value_or(Hash::zero()); }
  // The stored hash, or none when the entry is empty.
  const std::optional<Hash>& value_hash() const { return state_.get(); }

 private:
  ProofEntry(View<T> view, IndexState<T, Hash> state) : view_(std::move(view)), state_(std::move(state)) {}
  View<T> view_;
  IndexState<T, Hash> state_;
};

}  // namespace tarvel_merkledb
