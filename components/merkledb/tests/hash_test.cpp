/*
 * Checks the tagged hashes by building each hash input by hand, byte for byte, and comparing with
 * a plain hash of those bytes. The tests build on each other: the constants and the tagged layouts
 * are fixed first, then list trees are composed from the same tagged functions, so a layout error
 * is best looked for in the earlier tests. The last test covers single values, which are hashed
 * without a tag.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvel_merkledb/hash.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using test::h;

TEST(TaggedHashing, Constants) {
  EXPECT_EQ(empty_list_hash().to_hex(), "c6c0aa07f27493d2f2e5cff56c890a353a20086d6c25ec825128e12ae752b2d9");
  // One tag byte, eight bytes of length and a 32-byte root hash, all zero but the tag: 1 + 8 + 32
  // = 41.
  Bytes list_input(41, 0);
  list_input[0] = 2;
  EXPECT_EQ(empty_list_hash(), tarvel_crypto::hash(list_input));
  // Maps have no length field, so the input is 1 + 32 = 33 bytes.
  Bytes map_input(33, 0);
  map_input[0] = 3;
  EXPECT_EQ(empty_map_hash(), tarvel_crypto::hash(map_input));
}

TEST(TaggedHashing, FieldsAndTags) {
  const Hash a = h(1), c = h(2);
  auto with = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return tarvel_crypto::hash(out);
  };
  auto bytes_of = [](const Hash& x) { return Bytes(x.as_slice().begin(), x.as_slice().end()); };
  EXPECT_EQ(HashTag::hash_leaf(Bytes{9, 9}), with({{0}, {9, 9}}));
  EXPECT_EQ(HashTag::hash_node(a, c), with({{1}, bytes_of(a), bytes_of(c)}));
  EXPECT_EQ(HashTag::hash_single_node(a), with({{1}, bytes_of(a)}));
  EXPECT_EQ(HashTag::hash_list_node(1, a), with({{2}, {1, 0, 0, 0, 0, 0, 0, 0}, bytes_of(a)}));
  // The length is eight little-endian bytes; 256 moves the 1 into the second byte, which a wrong
  // byte order or a one-byte length would miss.
  EXPECT_EQ(HashTag::hash_list_node(256, a), with({{2}, {0, 1, 0, 0, 0, 0, 0, 0}, bytes_of(a)}));
  EXPECT_EQ(HashTag::hash_map_node(a), with({{3}, bytes_of(a)}));
  Bytes path{0x80, 0x02};
  path.resize(34, 0x11);
  EXPECT_EQ(HashTag::hash_single_entry_map(path, a), with({{4}, path, bytes_of(a)}));
  // A path shorter than 34 bytes is filled up with zeros before hashing, so the hashed input has a
  // fixed size.
  Bytes padded{0x0A, 0xFF, 0x03};
  padded.resize(34, 0);
  EXPECT_EQ(HashTag::hash_single_entry_map(Bytes{0x0A, 0xFF, 0x03}, a), with({{4}, padded, bytes_of(a)}));
}

TEST(TaggedHashing, HashListShapes) {
  std::vector<Hash> hashes;
  for (std::uint8_t i = 0; i < 5; ++i) hashes.push_back(h(i + 1));
  auto leaf = [&](std::size_t i) { return HashTag::hash_leaf(hashes[i].as_slice()); };
  using T = HashTag;
  EXPECT_EQ(T::hash_list({}), empty_list_hash());
  EXPECT_EQ(T::hash_list(std::span(hashes).first(1)), T::hash_list_node(1, leaf(0)));
  // An odd node at the end of a level is hashed alone, neither paired with itself nor carried up
  // unchanged.
  EXPECT_EQ(T::hash_list(std::span(hashes).first(3)),
            T::hash_list_node(3, T::hash_node(T::hash_node(leaf(0), leaf(1)), T::hash_single_node(leaf(2)))));
  // Five leaves shrink to 3, 2 and 1 nodes; the last leaf has no partner on two levels and so
  // passes through two single-node hashes.
  EXPECT_EQ(T::hash_list(hashes),
            T::hash_list_node(5, T::hash_node(T::hash_node(T::hash_node(leaf(0), leaf(1)),
                                                           T::hash_node(leaf(2), leaf(3))),
                                              T::hash_single_node(T::hash_single_node(leaf(4))))));
}

TEST(ObjectHashes, ValuesAndHashes) {
  const Hash x = h(7);
  // A hash is its own object hash, while the leaf hash of the same bytes differs because of its
  // tag.
  EXPECT_EQ(object_hash(x), x);
  EXPECT_NE(HashTag::hash_leaf(x.as_slice()), x);
  EXPECT_EQ(object_hash(std::string("abc")), tarvel_crypto::hash(Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(object_hash(Bytes{'a', 'b', 'c'}), object_hash(std::string("abc")));
}

}  // namespace
}  // namespace tarvel_merkledb
