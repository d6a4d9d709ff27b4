#pragma once
// `KeySetIndex`: a set of keys, each a row with an empty value. Not
// merkelised. One thread at a time.

#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/indexes/iterators.h"

namespace tarvel_merkledb {

template <RawAccess T, BinaryKey K>
class KeySetIndex {
 public:
  template <typename A>
    requires std::same_as<AccessBase<A>, T>
  static std::expected<KeySetIndex, AccessError> from_access(A access, IndexAddress address) {
    auto opened = get_or_create_view(std::move(access), std::move(address), IndexType::KeySet);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return KeySetIndex(std::move(opened->view));
  }

  void insert(const K& key) { view_.put(key, Unit{}); }
  bool contains(const K& key) const { return view_.contains(key); }
  void remove(const K& key) { view_.remove(key); }
  void clear() { view_.clear(); }
  // The keys in ascending byte order.
  Keys<K> iter() const { return Keys<K>(view_.template iter<K, Unit>(Unit{})); }

 private:
  explicit KeySetIndex(View<T> view) : view_(std::move(view)) {}
  View<T> view_;
};

}  // namespace tarvel_merkledb
