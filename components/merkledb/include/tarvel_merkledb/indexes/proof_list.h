#pragma once
// `ProofListIndex`: the merkelised list. Level 0 holds the values, level 1
// their leaf hashes, levels 2 and up the branch hashes; every push rehashes
// only the path from the new leaf to the root. Its object hash commits to the
// length and every value, and `get_proof` proves any position. One thread at
// a time, with the fork or snapshot it was opened from.

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/crypto_encodings.h"
#include "tarvel_merkledb/hash.h"
#include "tarvel_merkledb/indexes/iterators.h"

namespace tarvel_merkledb {

// A node of the tree: its level and its position on that level (below 2^56).
struct ProofListKey {
  std::uint64_t index = 0;
  std::uint8_t height = 0;

  static ProofListKey leaf(std::uint64_t index) { return {index, 0}; }
  ProofListKey parent() const { return {index >> 1, static_cast<std::uint8_t>(height + 1)}; }
  ProofListKey as_right() const { return {index | 1, height}; }
  std::uint64_t first_left_leaf_index() const { return height < 2 ? index : index << (height - 1); }
  bool operator==(const ProofListKey&) const = default;
};

// The height byte, then the index in 7 big-endian bytes.
template <>
struct KeyCodec<ProofListKey> {
  using Owned = ProofListKey;
  static constexpr std::size_t size(const ProofListKey&) { return 8; }
  static std::size_t write(const ProofListKey& key, std::span<std::uint8_t> out) {
    const std::uint64_t packed = (static_cast<std::uint64_t>(key.height) << 56) | (key.index & ((1ull << 56) - 1));
    return KeyCodec<std::uint64_t>::write(packed, out);
  }
  static ProofListKey read(ByteSpan in) {
    const std::uint64_t packed = KeyCodec<std::uint64_t>::read(in);
    return {packed & ((1ull << 56) - 1), static_cast<std::uint8_t>(packed >> 56)};
  }
};

// 0 for an empty list, else the number of bits of n - 1, plus 1.
constexpr std::uint8_t tree_height_by_length(std::uint64_t n) {
  return n == 0 ? 0 : static_cast<std::uint8_t>(std::bit_width(n - 1) + 1);
}

inline constexpr std::uint64_t kMaxProofListLength = 1ull << 56;

// A node hash a checker needs besides the proved entries.
struct HashedEntry {
  ProofListKey key;
  Hash hash;
  bool operator==(const HashedEntry&) const = default;
};

// The proof of one position: the sibling hashes (bottom level first), the
// entry (none past the end) and the list's length.
template <typename V>
struct ListProof {
  std::vector<HashedEntry> proof;
  std::vector<std::pair<std::uint64_t, V>> entries;
  std::uint64_t length = 0;
};

// JSON form: {"proof": [{"index", "height", "hash"}...], "entries":
// [[position, value]...], "length"}; use an order-keeping JSON type.
template <typename Json>
void to_json(Json& json, const HashedEntry& entry) {
  json = Json::object();
  json["index"] = entry.key.index;
  json["height"] = entry.key.height;
  json["hash"] = entry.hash.to_hex();
}
template <typename Json, typename V>
void to_json(Json& json, const ListProof<V>& proof) {
  Json items = Json::array();
  for (const auto& entry : proof.proof) items.push_back(Json(entry));
  Json entries = Json::array();
  for (const auto& [position, value] : proof.entries) {
    Json pair = Json::array();
    pair.push_back(Json(position));
    pair.push_back(Json(value));
    entries.push_back(std::move(pair));
  }
  json = Json::object();
  json["proof"] = std::move(items);
  json["entries"] = std::move(entries);
  json["length"] = proof.length;
}

namespace detail {
[[noreturn]] void proof_list_too_long();
[[noreturn]] void proof_list_node_missing(const ProofListKey& key);
}  // namespace detail

template <RawAccess T, BinaryValue V>
class ProofListIndex {
 public:
  template <typename A>
    requires std::same_as<AccessBase<A>, T>
  static std::expected<ProofListIndex, AccessError> from_access(A access, IndexAddress address) {
    auto opened = get_or_create_view(std::move(access), std::move(address), IndexType::ProofList);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto [view, state] = std::move(*opened).template into_parts<std::uint64_t>();
    return ProofListIndex(std::move(view), std::move(state));
  }

  // Over an opened view and its state (state aggregation).
  static ProofListIndex from_parts(View<T> view, IndexState<T, std::uint64_t> state) {
    return ProofListIndex(std::move(view), std::move(state));
  }

  std::uint64_t len() const { return state_.get().value_or(0); }
  bool is_empty() const { return len() == 0; }
  // The value at `index`, or none.
  std::optional<V> get(std::uint64_t index) const { return view_.template get<V>(ProofListKey::leaf(index)); }
  // The values in position order.
  Values<V> iter() const { return Values<V>::with_prefix(view_, std::uint8_t{0}); }
  // The hash stored at a node, or none.
  std::optional<Hash> node_hash(const ProofListKey& key) const { return view_.template get<Hash>(key); }

  // Appends a value and rehashes the path from its leaf to the root.
  void push(V value) {
    const std::uint64_t old = len();
    std::uint64_t n = old;
    Bytes bytes = into_bytes(std::move(value));
    view_.put(ProofListKey{n, 1}, HashTag::hash_leaf(bytes));
    view_.put_bytes(key_bytes(ProofListKey::leaf(n)), std::move(bytes));
    ++n;
    if (n >= kMaxProofListLength) detail::proof_list_too_long();
    state_.set(n);
    rehash(old, n);
  }

  // hash_list_node(len, root), the root being zero when empty or missing.
  Hash object_hash() const {
    const std::uint64_t n = len();
    return HashTag::hash_list_node(n, root_hash(n));
  }

  ListProof<V> get_proof(std::uint64_t position) const {
    ListProof<V> out;
    const std::uint64_t n = len();
    out.length = n;
    if (n == 0) return out;
    const std::uint8_t height = tree_height_by_length(n);
    if (position >= n) {
      out.proof.push_back(HashedEntry{ProofListKey{0, height}, root_hash(n)});
      return out;
    }
    const ProofListKey leaf = ProofListKey::leaf(position);
    auto value = Values<V>(view_.template iter_from<Bytes, V>(std::uint8_t{0}, leaf)).next();
    if (value) out.entries.emplace_back(position, std::move(*value));
    std::uint64_t i = position, last = n - 1;
    for (std::uint8_t h = 1; h < height; ++h) {
      if (i % 2 == 1) {
        out.proof.push_back(HashedEntry{ProofListKey{i - 1, h}, required(ProofListKey{i - 1, h})});
      } else if (i < last) {
        out.proof.push_back(HashedEntry{ProofListKey{i + 1, h}, required(ProofListKey{i + 1, h})});
      }
      i /= 2;
      last /= 2;
    }
    return out;
  }

 private:
  ProofListIndex(View<T> view, IndexState<T, std::uint64_t> state)
      : view_(std::move(view)), state_(std::move(state)) {}

  Hash root_hash(std::uint64_t n) const {
    if (n == 0) return Hash::zero();
    return node_hash(ProofListKey{0, tree_height_by_length(n)}).value_or(Hash::zero());
  }
  Hash required(const ProofListKey& key) const {
    auto hash = node_hash(key);
    if (!hash) detail::proof_list_node_missing(key);
    return *hash;
  }

  void rehash(std::uint64_t old, std::uint64_t n) {
    const std::uint8_t height = tree_height_by_length(n);
    if (height < 2) return;
    std::uint64_t from = old, to = n - 1;
    for (std::uint8_t h = 1; h < height; ++h) {
      for (std::uint64_t i = from & ~std::uint64_t{1}; i < to; i += 2) {
        view_.put(ProofListKey{i / 2, static_cast<std::uint8_t>(h + 1)},
                  HashTag::hash_node(required(ProofListKey{i, h}), required(ProofListKey{i + 1, h})));
      }
      if (to % 2 == 0) {
        view_.put(ProofListKey{to / 2, static_cast<std::uint8_t>(h + 1)},
                  HashTag::hash_single_node(required(ProofListKey{to, h})));
      }
      from /= 2;
      to /= 2;
    }
  }

  View<T> view_;
  IndexState<T, std::uint64_t> state_;
};

}  // namespace tarvel_merkledb
