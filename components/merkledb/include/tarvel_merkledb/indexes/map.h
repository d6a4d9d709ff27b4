#pragma once
// `MapIndex`: values by key (the key's `BinaryKey` bytes), iterated in key
// byte order. Not merkelised. One thread at a time.

#include <optional>

#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/indexes/iterators.h"

namespace tarvel_merkledb {

template <RawAccess T, BinaryKey K, BinaryValue V>
class MapIndex {
 public:
  template <typename A>
    requires std::same_as<AccessBase<A>, T>
  static std::expected<MapIndex, AccessError> from_access(A access, IndexAddress address) {
    auto opened = get_or_create_view(std::move(access), std::move(address), IndexType::Map);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return MapIndex(std::move(opened->view));
  }

  std::optional<V> get(const K& key) const { return view_.template get<V>(key); }
  bool contains(const K& key) const { return view_.contains(key); }
  void put(const K& key, V value) { view_.put(key, std::move(value)); }
  void remove(const K& key) { view_.remove(key); }
  void clear() { view_.clear(); }
  // Every entry in key byte order.
  Entries<K, V> iter() const { return Entries<K, V>::with_prefix(view_, Unit{}); }

 private:
  explicit MapIndex(View<T> view) : view_(std::move(view)) {}
  View<T> view_;
};

}  // namespace tarvel_merkledb
