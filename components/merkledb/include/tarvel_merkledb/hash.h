#pragma once
// Tagged hashing: every Merkle structure hashes a one-byte tag and fixed
// fields with SHA-256, so that leaves, list nodes, whole lists and maps can
// never be confused. `object_hash` gives the one hash that stands for a value
// or an index inside a Merkle tree. Pure functions, callable from any thread.

#include <cstdint>
#include <span>
#include <type_traits>

#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/values.h"

namespace tarvel_merkledb {

using tarvel_crypto::Hash;

struct HashTag {
  // 00 ‖ the value's bytes: leaves of lists and maps.
  static Hash hash_leaf(ByteSpan value);
  // 01 ‖ left ‖ right: a list node with two children.
  static Hash hash_node(const Hash& left, const Hash& right);
  // 01 ‖ left: a list node with only a left child.
  static Hash hash_single_node(const Hash& left);
  // 02 ‖ length (8 bytes little-endian) ‖ root: a whole list.
  static Hash hash_list_node(std::uint64_t length, const Hash& root);
  // 03 ‖ root: a whole map.
  static Hash hash_map_node(const Hash& root);
  // 04 ‖ the compressed path in a zero-filled 34-byte buffer ‖ the entry's
  // leaf hash: the root of a map with one entry.
  static Hash hash_single_entry_map(ByteSpan compressed_path, const Hash& leaf_hash);
  // `hash_list_node(0, zero)` and `hash_map_node(zero)`.
  static const Hash& empty_list_hash();
  static const Hash& empty_map_hash();
  // The object hash of a proof list holding `hashes` in this order.
  static Hash hash_list(std::span<const Hash> hashes);
};

inline Hash empty_list_hash() { return HashTag::empty_list_hash(); }
inline Hash empty_map_hash() { return HashTag::empty_map_hash(); }

// The hash that stands for a value in Merkle structures: a `Hash` is its own;
// a type with an `object_hash()` member gives that; any other value is the
// SHA-256 of its stored bytes (text: its UTF-8 bytes; records: their
// protocol-buffer bytes).
template <typename T>
Hash object_hash(const T& value) {
  if constexpr (std::is_same_v<T, Hash>) {
    return value;
  } else if constexpr (requires { { value.object_hash() } -> std::convertible_to<Hash>; }) {
    return value.object_hash();
  } else {
    return tarvel_crypto::hash(ValueCodec<T>::to_bytes(value));
  }
}

}  // namespace tarvel_merkledb
