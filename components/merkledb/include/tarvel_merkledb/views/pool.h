#pragma once
// Opening indexes by address, and the indexes pool.
//
// Every index has a record in the system view "__INDEXES_POOL__" (bare keys),
// keyed by its fully qualified name; the empty key holds the count of
// identifiers handed out. Opening an index looks its record up, registers it
// with a fresh identifier when it is missing and the access is a fork, checks
// its type and hands out its view. Through read-only accesses a missing index
// opens as a phantom view and nothing is written. Identifiers come from the
// database's shared allocator, so forks merged in any order never share one.
//
// Runs on the thread that uses the access; takes no lock of its own.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/access/error.h"
#include "tarvel_merkledb/validation.h"
#include "tarvel_merkledb/views.h"
#include "tarvel_merkledb/views/metadata.h"

namespace tarvel_merkledb {

inline ResolvedAddress pool_address() { return ResolvedAddress::system(kIndexesPoolName); }

// The typed state an open index keeps, written back through the fork it was
// opened from whenever the index changes it.
template <RawAccess T, BinaryAttribute V>
class IndexState {
 public:
  IndexState(IndexMetadata<V> metadata, std::optional<T> access, Bytes index_full_name)
      : metadata_(std::move(metadata)), access_(std::move(access)), index_full_name_(std::move(index_full_name)) {}

  const std::optional<V>& get() const& noexcept { return metadata_.state; }
  // Refused on a temporary: the result points into this object.
  const std::optional<V>& get() && = delete;
  const IndexMetadata<V>& metadata() const& noexcept { return metadata_; }
  // Refused on a temporary: the result points into this object.
  const IndexMetadata<V>& metadata() && = delete;
  const Bytes& index_full_name() const& noexcept { return index_full_name_; }
  // Refused on a temporary: the result points into this object.
  const Bytes& index_full_name() && = delete;

  // Replaces the state; through a fork also rewrites the record at once.
  void set(V state) {
    metadata_.state = std::move(state);
    update_metadata_view();
  }
  // Clears the state and rewrites the record without it.
  void unset() {
    metadata_.state.reset();
    update_metadata_view();
  }
  // Writes the whole record into the pool's pending changes (forks only; a
  // phantom or read-only index writes nothing). Borrows the pool's change set
  // briefly, so it stops while an `IndexesPool` over the same fork lives.
  void update_metadata_view() {
    if constexpr (RawAccessTraits<T>::kWritable) {
      if (!access_) return;
      View<T> pool(*access_, pool_address());
      pool.put_bytes(index_full_name_, encode_metadata(metadata_));
    }
  }

 private:
  IndexMetadata<V> metadata_;
  std::optional<T> access_;
  Bytes index_full_name_;
};

// An opened index: its view (or a phantom view), its record as stored or as
// just made, the name it was found under, and whether it is a phantom.
template <RawAccess T>
struct ViewWithMetadata {
  View<T> view;
  IndexMetadata<Bytes> metadata;
  Bytes index_full_name;
  bool is_phantom = false;

  // The view and the typed state (an unreadable state stops the node).
  template <BinaryAttribute V>
  std::pair<View<T>, IndexState<T, V>> into_parts() && {
    std::optional<T> access;
    if (!view.is_phantom()) access = view.access();
    IndexState<T, V> state(convert_metadata<V>(metadata), std::move(access), std::move(index_full_name));
    return {std::move(view), std::move(state)};
  }
};

namespace detail {
[[noreturn]] void identifiers_exhausted();

template <RawAccess T>
std::expected<ViewWithMetadata<T>, AccessError> open_index(T access, const IndexAddress& address, IndexType type,
                                                           bool check_name) {
  if (check_name) {
    if (auto valid = check_index_valid_full_name(address.name()); !valid) {
      return std::unexpected(AccessError{address, std::move(valid.error())});
    }
  }
  if (type == IndexType::Tombstone && !address.in_migration()) {
    return std::unexpected(AccessError{address, AccessErrorKind::invalid_tombstone()});
  }
  Bytes full_name = address.fully_qualified_name();
  View<T> pool(access, pool_address());
  IndexMetadata<Bytes> metadata;
  bool is_phantom = false;
  if (auto found = pool.template get<IndexMetadata<Bytes>>(ByteSpan(full_name))) {
    metadata = std::move(*found);
  } else {
    const std::uint64_t count = pool.template get<std::uint64_t>(Unit{}).value_or(0);
    if (count == UINT64_MAX) identifiers_exhausted();
    std::uint64_t id = count + 1;
    if constexpr (std::is_same_v<T, Fork*>) id = access->id_allocator()->allocate(full_name, count);
    metadata = IndexMetadata<Bytes>{id, type, std::nullopt};
    is_phantom = !pool.put_or_forget(ByteSpan(full_name), metadata);
    pool.put_or_forget(Unit{}, id);
  }
  View<T> view = is_phantom ? View<T>::phantom() : View<T>(access, ResolvedAddress(address.name(), metadata.identifier));
  std::optional<std::string> ns;
  if (is_merkelized(metadata.index_type) && !address.id_in_group()) ns = std::string(address.namespace_name());
  view.set_or_forget_aggregation(std::move(ns));
  if (metadata.index_type != type) {
    return std::unexpected(AccessError{address, AccessErrorKind::wrong_index_type(type, metadata.index_type)});
  }
  return ViewWithMetadata<T>{std::move(view), std::move(metadata), std::move(full_name), is_phantom};
}
}  // namespace detail

// Opens the index at `address` as `type` through `access`: name check,
// tombstone location, lookup or registration, type check, in this order.
template <RawAccess T>
std::expected<ViewWithMetadata<T>, AccessError> get_or_create(T access, const IndexAddress& address, IndexType type) {
  return detail::open_index(std::move(access), address, type, true);
}
// The same without the name check (the engine's own reserved names).
template <RawAccess T>
std::expected<ViewWithMetadata<T>, AccessError> get_or_create_unchecked(T access, const IndexAddress& address,
                                                                        IndexType type) {
  return detail::open_index(std::move(access), address, type, false);
}

// The pool over a fork, for the bulk operations of migrations and
// scratchpads. Holds the fork's write borrow of the pool while it lives.
class IndexesPool {
 public:
  explicit IndexesPool(Fork& fork) : view_(&fork, pool_address()) {}

  // Makes the migrated records of `ns` ("^ns." ...) final: each moves under
  // its plain name (a tombstone deletes it). Returns the replaced indexes with
  // whether each left the state aggregation, in key order.
  std::vector<std::pair<ResolvedAddress, bool>> flush_migration(std::string_view ns);
  // Deletes the migrated records of `ns`; returns their addresses.
  std::vector<ResolvedAddress> rollback_migration(std::string_view ns);
  // Deletes every record under the fully qualified name of `address` (a
  // group prefix); returns their addresses, named by `address`'s name.
  std::vector<ResolvedAddress> remove_indexes(const IndexAddress& address);

  // Deletes every record under `prefix` that `current` (a snapshot of the
  // database as it stands now) holds, including those this fork cannot see;
  // returns them.
  std::vector<std::pair<Bytes, IndexMetadata<Bytes>>> remove_current(const Snapshot& current, ByteSpan prefix);

  // The stored count of identifiers (0 when absent).
  std::uint64_t count() const { return view_.get<std::uint64_t>(Unit{}).value_or(0); }
  // The record under a fully qualified name.
  std::optional<IndexMetadata<Bytes>> get(ByteSpan full_name) const {
    return view_.get<IndexMetadata<Bytes>>(full_name);
  }

 private:
  // (key, record) of every record whose key begins with `prefix`.
  std::vector<std::pair<Bytes, IndexMetadata<Bytes>>> scan(ByteSpan prefix) const;

  View<Fork*> view_;
};

}  // namespace tarvel_merkledb
