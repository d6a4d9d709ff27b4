#pragma once
// `Entry`: at most one value, under the empty key. Not merkelised. One
// thread at a time, with the fork or snapshot it was opened from.

#include <optional>

#include "tarvel_merkledb/access.h"

namespace tarvel_merkledb {

template <RawAccess T, BinaryValue V>
class Entry {
 public:
  template <typename A>
    requires std::same_as<AccessBase<A>, T>
  static std::expected<Entry, AccessError> from_access(A access, IndexAddress address) {
    auto opened = get_or_create_view(std::move(access), std::move(address), IndexType::Entry);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return Entry(std::move(opened->view));
  }

  // The value, or none.
  std::optional<V> get() const { return view_.template get<V>(Unit{}); }
  bool exists() const { return view_.contains(Unit{}); }
  // Writes (or replaces) the value; stops on a read-only access.
  void set(V value) { view_.put(Unit{}, std::move(value)); }
  void remove() { view_.remove(Unit{}); }
  // Reads the value, then removes the row.
  std::optional<V> take() {
    auto value = get();
    remove();
    return value;
  }

 private:
  explicit Entry(View<T> view) : view_(std::move(view)) {}
  View<T> view_;
};

}  // namespace tarvel_merkledb
