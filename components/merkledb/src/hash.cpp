/*
 * Computes the tagged hashes of leaves, tree nodes, lists and maps. Each kind of input starts with
 * its own tag byte, so a leaf cannot be passed off as an inner node with the same bytes.
 * `hash_list` builds on the smaller functions to reduce a whole list to one hash.
 */
#include "tarvel_merkledb/hash.h"

#include <array>
#include <cstring>
#include <vector>

namespace tarvel_merkledb {

namespace {
const std::array<std::uint8_t, 1> kLeaf{0x00}, kNode{0x01}, kList{0x02}, kMap{0x03}, kBranch{0x04};
}  // namespace

Hash HashTag::hash_leaf(ByteSpan value) { return tarvel_crypto::HashStream().update(kLeaf).update(value).hash(); }

Hash HashTag::hash_node(const Hash& left, const Hash& right) {
  return tarvel_crypto::HashStream().update(kNode).update(left.as_slice()).update(right.as_slice()).hash();
}

Hash HashTag::hash_single_node(const Hash& left) {
  return tarvel_crypto::HashStream().update(kNode).update(left.as_slice()).hash();
}

Hash HashTag::hash_list_node(std::uint64_t length, const Hash& root) {
  std::array<std::uint8_t, 8> le{};
  detail::write_le<std::uint64_t>(length, le.data());
  return tarvel_crypto::HashStream().update(kList).update(le).update(root.as_slice()).hash();
}

Hash HashTag::hash_map_node(const Hash& root) {
  return tarvel_crypto::HashStream().update(kMap).update(root.as_slice()).hash();
}

Hash HashTag::hash_single_entry_map(ByteSpan compressed_path, const Hash& leaf_hash) {
  // Shorter paths are padded with zeros to 34 bytes, so the hashed input has a fixed size.
  std::array<std::uint8_t, 34> buffer{};
  std::memcpy(buffer.data(), compressed_path.data(), std::min<std::size_t>(compressed_path.size(), 34));
  return tarvel_crypto::HashStream().update(kBranch).update(buffer).update(leaf_hash.as_slice()).hash();
}

const Hash& HashTag::empty_list_hash() {
  static const Hash value = hash_list_node(0, Hash::zero());
  return value;
}

const Hash& HashTag::empty_map_hash() {
  static const Hash value = hash_map_node(Hash::zero());
  return value;
}

// Folds the tree in place, which works because slot i / 2 is never ahead of the pair being read.
// Three leaves become node(0, 1) and single(2), then one root, which is hashed with the length 3.
Hash HashTag::hash_list(std::span<const Hash> hashes) {
  if (hashes.empty()) return empty_list_hash();
  std::vector<Hash> level;
  level.reserve(hashes.size());
  for (const Hash& h : hashes) level.push_back(hash_leaf(h.as_slice()));
  std::size_t d = level.size();
  while (d > 1) {
    for (std::size_t i = 0; i < d; i += 2) {
      level[i / 2] = i + 1 < d ? hash_node(level[i], level[i + 1]) : hash_single_node(level[i]);
    }
    d = (d + 1) / 2;
  }
  return hash_list_node(hashes.size(), level[0]);
}

}  // namespace tarvel_merkledb
