#pragma once
// Typed iterators over an index view: `Entries` yields decoded keys and
// values, `Values` the values alone, `Keys` the keys alone. All three sit on
// the view's typed iterator: rows in key-byte order, ending for good at the
// first row outside the prefix. They must not outlive the index they come
// from, which is not written while they live. One thread at a time.

#include <optional>
#include <utility>

#include "tarvel_merkledb/views.h"

namespace tarvel_merkledb {

template <BinaryKey K, BinaryValue V>
class Entries {
 public:
  explicit Entries(Iter<K, V> it) : it_(std::move(it)) {}

  // Rows whose keys begin with `prefix`, from `start` (a whole key) or from
  // the prefix; keys decoded whole.
  template <RawAccess T, BinaryKey P>
  static Entries with_prefix(const View<T>& view, const P& prefix, const K* start = nullptr) {
    if (start != nullptr) return Entries(view.template iter_from<K, V>(prefix, *start));
    return Entries(view.template iter<K, V>(prefix));
  }
  // Rows whose keys begin with `prefix`, from prefix ‖ `start`; keys decoded
  // from the bytes after the prefix.
  template <RawAccess T, BinaryKey P>
  static Entries with_detached_prefix(const View<T>& view, const P& prefix, const K* start = nullptr) {
    return Entries(view.template iter_detached<K, V>(prefix, start));
  }

  std::optional<std::pair<OwnedKey<K>, V>> next() { return it_.next(); }

 private:
  Iter<K, V> it_;
};

template <BinaryValue V>
class Values {
 public:
  explicit Values(Iter<Bytes, V> it) : it_(std::move(it)) {}
  template <RawAccess T, BinaryKey P>
  static Values with_prefix(const View<T>& view, const P& prefix) {
    return Values(view.template iter<Bytes, V>(prefix));
  }
  std::optional<V> next() { return it_.next_value(); }

 private:
  Iter<Bytes, V> it_;
};

template <BinaryKey K>
class Keys {
 public:
  explicit Keys(Iter<K, Unit> it) : it_(std::move(it)) {}
  std::optional<OwnedKey<K>> next() { return it_.next_key(); }

 private:
  Iter<K, Unit> it_;
};

}  // namespace tarvel_merkledb
