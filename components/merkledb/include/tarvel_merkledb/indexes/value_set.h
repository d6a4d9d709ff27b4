#pragma once
// `ValueSetIndex`: a set of values, each stored under its object hash (the
// value's own bytes as the row's value). Removing and lookups go by hash;
// iteration yields the values in the order of their hashes. Not
// merkelised. One thread at a time.

#include <optional>

#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/crypto_encodings.h"
#include "tarvel_merkledb/hash.h"
#include "tarvel_merkledb/indexes/iterators.h"

namespace tarvel_merkledb {

template <RawAccess T, BinaryValue V>
class ValueSetIndex {
 public:
  template <typename A>
    requires std::same_as<AccessBase<A>, T>
  static std::expected<ValueSetIndex, AccessError> from_access(A access, IndexAddress address) {
    auto opened = get_or_create_view(std::move(access), std::move(address), IndexType::ValueSet);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return ValueSetIndex(std::move(opened->view));
  }

  // Puts the value under its object hash; stops on a read-only access.
  void insert(const V& value) { view_.put(object_hash(value), value); }
  bool contains(const V& value) const { return view_.contains(object_hash(value)); }
  bool contains_by_hash(const Hash& hash) const { return view_.contains(hash); }
  // The value stored under `hash`, or none.
  std::optional<V> get_by_hash(const Hash& hash) const { return view_.template get<V>(hash); }
  void remove(const V& value) { view_.remove(object_hash(value)); }
  void remove_by_hash(const Hash& hash) { view_.remove(hash); }
  void clear() { view_.clear(); }
  // (hash, value) pairs in ascending hash order.
  Entries<Hash, V> iter() const { return Entries<Hash, V>(view_.template iter<Hash, V>(Unit{})); }
  // The values alone, in the same order.
  Values<V> values() const { return Values<V>(view_.template iter<Bytes, V>(Unit{})); }

 private:
  explicit ValueSetIndex(View<T> view) : view_(std::move(view)) {}
  View<T> view_;
};

}  // namespace tarvel_merkledb
