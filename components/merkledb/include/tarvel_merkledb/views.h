#pragma once
// `View`: the byte-level window on one index.
//
// A view knows where the index's rows lie (`ResolvedAddress`), the raw access
// it reads through (a fork, a read-only fork, or a snapshot handle; a patch is
// read as a snapshot) and the pending changes of that index it sees. Reads
// fall through the layers: the index's unflushed changes, the fork's patch,
// the database snapshot. Only views through a fork write. A phantom view stands
// for an index that is not registered and cannot be: it reads as empty and
// refuses writes.
//
// A view belongs to one thread, holds its access by handle and must not
// outlive the fork or snapshot behind it. Iterators must not outlive their
// view, and the view's changes must not change while one is alive.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb/keys.h"
#include "tarvel_merkledb/values.h"
#include "tarvel_merkledb/views/address.h"

namespace tarvel_merkledb {

// How a raw access handle reads stored rows and borrows an index's changes:
//   using Changes = ...;                       ChangesMut, ChangesRef or NoChanges
//   static const Snapshot& snapshot(const T&);
//   static Changes changes(const T&, const ResolvedAddress&);
//   static constexpr bool kWritable;           true for forks only
template <typename T>
struct RawAccessTraits;

template <>
struct RawAccessTraits<Fork*> {
  using Changes = ChangesMut;
  static constexpr bool kWritable = true;
  static const Snapshot& snapshot(Fork* fork) { return fork->patch(); }
  static ChangesMut changes(Fork* fork, const ResolvedAddress& address) { return fork->take_view_changes(address); }
};

template <>
struct RawAccessTraits<ReadonlyFork> {
  using Changes = ChangesRef;
  static constexpr bool kWritable = false;
  static const Snapshot& snapshot(const ReadonlyFork& fork) { return fork.fork().patch(); }
  static ChangesRef changes(const ReadonlyFork& fork, const ResolvedAddress& address) {
    return fork.fork().clone_view_changes(address);
  }
};

template <>
struct RawAccessTraits<const Snapshot*> {
  using Changes = NoChanges;
  static constexpr bool kWritable = false;
  static const Snapshot& snapshot(const Snapshot* snapshot) { return *snapshot; }
  static NoChanges changes(const Snapshot*, const ResolvedAddress&) { return {}; }
};

// What `Database::snapshot()` hands out opens indexes directly; it reads
// only, like `const Snapshot*`.
template <>
struct RawAccessTraits<Snapshot*> : RawAccessTraits<const Snapshot*> {};

template <>
struct RawAccessTraits<std::shared_ptr<const Snapshot>> {
  using Changes = NoChanges;
  static constexpr bool kWritable = false;
  static const Snapshot& snapshot(const std::shared_ptr<const Snapshot>& snapshot) { return *snapshot; }
  static NoChanges changes(const std::shared_ptr<const Snapshot>&, const ResolvedAddress&) { return {}; }
};

template <typename T>
concept RawAccess = requires(const T& access, const ResolvedAddress& address) {
  typename RawAccessTraits<T>::Changes;
  { RawAccessTraits<T>::snapshot(access) } -> std::same_as<const Snapshot&>;
  RawAccessTraits<T>::changes(access, address);
};

// The read-only counterpart of an access.
inline ReadonlyFork as_readonly(Fork* fork) { return fork->readonly(); }
inline ReadonlyFork as_readonly(const ReadonlyFork& fork) { return fork; }
inline const Snapshot* as_readonly(const Snapshot* snapshot) { return snapshot; }
inline std::shared_ptr<const Snapshot> as_readonly(const std::shared_ptr<const Snapshot>& s) { return s; }

inline constexpr std::string_view kReadonlyViewMessage =
    "Attempt to modify a readonly view of the database using a generic access. The caller should check the "
    "access type before calling any mutable methods";

namespace detail {
[[noreturn]] void readonly_view_stop();
[[noreturn]] void value_decode_stop(std::string_view what, const ValueError& error);
}  // namespace detail

// The typed iterator over a view: keys decoded from the whole key bytes, or
// from those after the prefix when detached; ends for good at the first key
// outside the prefix.
template <BinaryKey K, BinaryValue V>
class Iter {
 public:
  Iter(std::unique_ptr<Iterator> raw, Bytes prefix, bool detached)
      : raw_(std::move(raw)), prefix_(std::move(prefix)), detached_(detached) {}
  Iter(Iter&&) noexcept = default;
  Iter& operator=(Iter&&) noexcept = default;

  // The next entry, decoded; a value that does not decode stops the program.
  std::optional<std::pair<OwnedKey<K>, V>> next() {
    auto entry = next_raw();
    if (!entry) return std::nullopt;
    auto value = from_bytes<V>(entry->second);
    if (!value) detail::value_decode_stop("Unable to decode value from bytes", value.error());
    return std::pair<OwnedKey<K>, V>(KeyCodec<K>::read(entry->first), std::move(*value));
  }
  // The next value alone; the key is not decoded.
  std::optional<V> next_value() {
    auto entry = next_raw();
    if (!entry) return std::nullopt;
    auto value = from_bytes<V>(entry->second);
    if (!value) detail::value_decode_stop("Unable to decode value from bytes", value.error());
    return std::move(*value);
  }
  // The next key alone; the value is not decoded.
  std::optional<OwnedKey<K>> next_key() {
    auto entry = next_raw();
    if (!entry) return std::nullopt;
    return KeyCodec<K>::read(entry->first);
  }
  // The next entry as lent bytes (key already cut when detached).
  std::optional<IterEntry> next_raw() {
    if (finished_) return std::nullopt;
    auto entry = raw_->next();
    if (!entry || !starts_with(entry->first, prefix_)) {
      finished_ = true;
      return std::nullopt;
    }
    if (detached_) entry->first = entry->first.subspan(prefix_.size());
    return entry;
  }

 private:
  std::unique_ptr<Iterator> raw_;
  Bytes prefix_;
  bool detached_ = false;
  bool finished_ = false;
};

template <RawAccess T>
class View {
 public:
  using Traits = RawAccessTraits<T>;
  using ChangeSet = typename Traits::Changes;

  // Borrows the index's changes from the access (stops on a conflicting
  // borrow of the same index through the same fork).
  View(T access, ResolvedAddress address)
      : access_(std::move(access)), address_(std::move(address)), changes_(Traits::changes(*access_, address_)) {}
  // A view that reads as empty and refuses writes.
  static View phantom() { return View(); }

  View(View&&) noexcept = default;
  View& operator=(View&&) noexcept = default;

  bool is_phantom() const noexcept { return !access_.has_value(); }
  const ResolvedAddress& address() const& noexcept { return address_; }
  // Refused on a temporary: the result points into this object.
  const ResolvedAddress& address() && = delete;
  const T& access() const& { return *access_; }
  // Refused on a temporary: the result points into this object.
  const T& access() && = delete;

  // Value bytes under `key`, or none.
  std::optional<Bytes> get_bytes(ByteSpan key) const {
    if (is_phantom()) return std::nullopt;
    if (const ViewChanges* changes = changes_.as_ref()) {
      if (auto answer = changes->get(key)) return std::move(*answer);
    }
    return Traits::snapshot(*access_).get(address_, key);
  }
  bool contains_bytes(ByteSpan key) const {
    if (is_phantom()) return false;
    if (const ViewChanges* changes = changes_.as_ref()) {
      if (auto answer = changes->contains(key)) return *answer;
    }
    return Traits::snapshot(*access_).contains(address_, key);
  }

  // The decoded value under `key`, or none; a stored value that does not
  // decode stops the program.
  template <BinaryValue V, BinaryKey K>
  std::optional<V> get(const K& key) const {
    Bytes bytes = key_bytes(key);
    auto found = get_bytes(bytes);
    if (!found) return std::nullopt;
    auto value = from_owned_bytes<V>(std::move(*found));
    if (!value) detail::value_decode_stop("Error while deserializing value", value.error());
    return std::move(*value);
  }
  template <BinaryKey K>
  bool contains(const K& key) const {
    Bytes bytes = key_bytes(key);
    return contains_bytes(bytes);
  }

  template <BinaryKey K, typename V>
    requires BinaryValue<std::remove_cvref_t<V>>
  void put(const K& key, V&& value) {
    ViewChanges& changes = writable_changes();
    changes.put(key_bytes(key), into_bytes(std::forward<V>(value)));
  }
  void put_bytes(Bytes key, Bytes value) { writable_changes().put(std::move(key), std::move(value)); }
  template <BinaryKey K>
  void remove(const K& key) {
    ViewChanges& changes = writable_changes();
    changes.remove(key_bytes(key));
  }
  void remove_bytes(Bytes key) { writable_changes().remove(std::move(key)); }
  // Drops every pending change and hides every stored row.
  void clear() { writable_changes().clear(); }

  // Puts when the view can be written and says whether it did.
  template <BinaryKey K, typename V>
    requires BinaryValue<std::remove_cvref_t<V>>
  bool put_or_forget(const K& key, V&& value) {
    ViewChanges* changes = maybe_writable_changes();
    if (changes == nullptr) return false;
    changes->put(key_bytes(key), into_bytes(std::forward<V>(value)));
    return true;
  }
  // Replaces the aggregation namespace when the view can be written.
  void set_or_forget_aggregation(std::optional<std::string> ns) {
    if (ViewChanges* changes = maybe_writable_changes()) changes->set_aggregation(std::move(ns));
  }

  // The read cache that the index's previous object left with the fork
  // (see `KeptReadCache`), to take up; none for other accesses.
  std::unique_ptr<KeptReadCache> take_kept() {
    if constexpr (std::same_as<ChangeSet, ChangesMut>) {
      return changes_.take_kept();
    } else {
      return nullptr;
    }
  }
  // Leaves `cache` with the fork for the index's next object; requires that
  // it knows nothing the view does not show. Dropped for other accesses.
  void keep(std::unique_ptr<KeptReadCache> cache) {
    if constexpr (std::same_as<ChangeSet, ChangesMut>) changes_.keep(std::move(cache));
  }

  // Raw rows from `from` on, pending changes merged in.
  std::unique_ptr<Iterator> iter_bytes(ByteSpan from) const {
    if (is_phantom()) return make_empty_iterator();
    const ViewChanges* changes = changes_.as_ref();
    if (changes != nullptr && changes->is_cleared()) return make_changes_iter(changes_from(*changes, from));
    std::optional<ChangesRange> range;
    if (changes != nullptr) range = changes_from(*changes, from);
    return make_fork_iter(Traits::snapshot(*access_).iter(address_, from), range);
  }

  // Entries whose keys begin with the subprefix's bytes.
  template <BinaryKey K, BinaryValue V, BinaryKey P>
  Iter<K, V> iter(const P& subprefix) const {
    Bytes prefix = key_bytes(subprefix);
    auto raw = iter_bytes(prefix);
    return Iter<K, V>(std::move(raw), std::move(prefix), false);
  }
  // Entries from `from` (a whole key) on, while they begin with the prefix.
  template <BinaryKey K, BinaryValue V, BinaryKey P, BinaryKey S>
  Iter<K, V> iter_from(const P& subprefix, const S& from) const {
    Bytes prefix = key_bytes(subprefix);
    Bytes start = key_bytes(from);
    return Iter<K, V>(iter_bytes(start), std::move(prefix), false);
  }
  // Entries of the prefix from prefix ‖ start, keys without the prefix.
  template <BinaryKey K, BinaryValue V, BinaryKey P, BinaryKey S = Unit>
  Iter<K, V> iter_detached(const P& subprefix, const S* from = nullptr) const {
    Bytes prefix = key_bytes(subprefix);
    Bytes start = prefix;
    if (from != nullptr) append_key_bytes(*from, start);
    return Iter<K, V>(iter_bytes(start), std::move(prefix), true);
  }

 private:
  View() = default;

  ViewChanges& writable_changes() {
    ViewChanges* changes = maybe_writable_changes();
    if (changes == nullptr) detail::readonly_view_stop();
    return *changes;
  }
  ViewChanges* maybe_writable_changes() {
    if (is_phantom()) return nullptr;
    return changes_.as_mut();
  }

  std::optional<T> access_;
  ResolvedAddress address_;
  ChangeSet changes_;
};

}  // namespace tarvel_merkledb
