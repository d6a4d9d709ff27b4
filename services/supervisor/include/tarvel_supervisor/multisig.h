#pragma once
// Confirmation registers: which validators have confirmed a request or a
// proposal.
//
// `BinarySet` is an ordered set of values without duplicates, ordered by the
// bytes of their encodings. Its stored form is one item per element in
// ascending order: the encoding's length as 8 bytes little-endian, then the
// encoding. `MultisigIndex` is a proof map from an identifier (a request, or
// a proposal hash) to the `BinarySet` of the service keys that confirmed it.
// Every operation that changes a set writes it back, also when it is
// unchanged or empty: an empty set is an empty stored value, not an absent
// entry, and the map's hash tells the two apart. Registers are opened on the
// fork of a call or on a snapshot, and used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "tarvel/blockchain/config.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/crypto_encodings.h"
#include "tarvel_merkledb/indexes/proof_map.h"
#include "tarvel_merkledb/values.h"

namespace tarvel_supervisor {

using tarvel_crypto::PublicKey;
using tarvel_merkledb::Bytes;
using tarvel_merkledb::ByteSpan;
using tarvel_merkledb::ValueError;

// The text of a stored set whose items run past its end.
inline constexpr std::string_view INSUFFICIENT_BUFFER = "Insufficient buffer size";

template <tarvel_merkledb::BinaryValue T>
class BinarySet {
 public:
  // Inserts `value`; false when an equal value was already held.
  bool insert(T value) {
    Bytes key = tarvel_merkledb::to_bytes(value);
    return items_.try_emplace(std::move(key), std::move(value)).second;
  }
  bool contains(const T& value) const { return items_.contains(tarvel_merkledb::to_bytes(value)); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // The values held by both sets.
  BinarySet intersection(const BinarySet& other) const {
    BinarySet out;
    for (const auto& [key, value] : items_) {
      if (other.items_.contains(key)) out.items_.emplace(key, value);
    }
    return out;
  }

  // Calls `f` with each value in ascending order.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& item : items_) f(item.second);
  }

  // The stored form; the empty set is the empty byte string.
  Bytes to_bytes() const {
    Bytes out;
    for (const auto& item : items_) {
      const std::uint64_t len = item.first.size();
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
      out.insert(out.end(), item.first.begin(), item.first.end());
    }
    return out;
  }

  // Items in any order, repeats counted once. An item whose length field or
  // body runs past the input fails with "Insufficient buffer size" before
  // anything is read from it; an element that does not decode gives its own
  // error. Nothing is sized from a length read from the input.
  static std::expected<BinarySet, ValueError> from_bytes(ByteSpan in) {
    BinarySet set;
    while (!in.empty()) {
      if (in.size() < 8) return std::unexpected(ValueError{std::string(INSUFFICIENT_BUFFER)});
      std::uint64_t len = 0;
      for (int i = 7; i >= 0; --i) len = (len << 8) | in[static_cast<std::size_t>(i)];
      in = in.subspan(8);
      if (in.size() < len) return std::unexpected(ValueError{std::string(INSUFFICIENT_BUFFER)});
      auto value = tarvel_merkledb::ValueCodec<T>::from_bytes(in.first(static_cast<std::size_t>(len)));
      if (!value) return std::unexpected(std::move(value.error()));
      set.insert(std::move(*value));
      in = in.subspan(static_cast<std::size_t>(len));
    }
    return set;
  }

  bool operator==(const BinarySet&) const = default;

 private:
  std::map<Bytes, T> items_;  // by the value's encoding
};

}  // namespace tarvel_supervisor

template <tarvel_merkledb::BinaryValue T>
struct tarvel_merkledb::ValueCodec<tarvel_supervisor::BinarySet<T>> {
  static Bytes to_bytes(const tarvel_supervisor::BinarySet<T>& set) { return set.to_bytes(); }
  static std::expected<tarvel_supervisor::BinarySet<T>, ValueError> from_bytes(ByteSpan in) {
    return tarvel_supervisor::BinarySet<T>::from_bytes(in);
  }
};

namespace tarvel_supervisor {

// A confirmation register over access `A` keyed by `K`.
template <tarvel_merkledb::RawAccess A, tarvel_merkledb::BinaryKey K>
class MultisigIndex {
 public:
  using Index = tarvel_merkledb::ProofMapIndex<A, K, BinarySet<PublicKey>>;

  template <typename Access>
  static std::expected<MultisigIndex, tarvel_merkledb::AccessError> from_access(Access access,
                                                                                tarvel_merkledb::IndexAddress address) {
    auto index = Index::from_access(std::move(access), std::move(address));
    if (!index) return std::unexpected(std::move(index.error()));
    return MultisigIndex(std::move(*index));
  }

  // Adds `author` to the confirmations of `id` and writes the set back, in
  // every case; returns the number of confirmations now held.
  std::size_t confirm(const K& id, const PublicKey& author) {
    auto set = stored(id);
    set.insert(author);
    const std::size_t size = set.size();
    index_.put(id, std::move(set));
    return size;
  }

  // Whether `author` has confirmed `id`.
  bool confirmed_by(const K& id, const PublicKey& author) const {
    auto set = index_.get(id);
    return set && set->contains(author);
  }

  // The number of confirmations of `id`; 0 without an entry.
  std::size_t confirmations(const K& id) const {
    auto set = index_.get(id);
    return set ? set->size() : 0;
  }

  // Keeps only the confirmations of current validators' service keys
  // (consensus keys are not looked at; a key listed twice counts once),
  // writes the set back in every case, and tells whether every validator
  // has confirmed.
  bool intersect_with_validators(const K& id, std::span<const tarvel::ValidatorKeys> validators) {
    BinarySet<PublicKey> keys;
    for (const auto& v : validators) keys.insert(v.service_key);
    auto kept = stored(id).intersection(keys);
    const bool all = kept.size() == keys.size();
    index_.put(id, std::move(kept));
    return all;
  }

  // The underlying proof map (its hash, proofs, iteration).
  const Index& index() const& { return index_; }
  Index& index() & { return index_; }
  const Index& index() && = delete;

 private:
  explicit MultisigIndex(Index index) : index_(std::move(index)) {}

  BinarySet<PublicKey> stored(const K& id) const { return index_.get(id).value_or(BinarySet<PublicKey>{}); }

  Index index_;
};

}  // namespace tarvel_supervisor
