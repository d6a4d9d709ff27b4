/*
 * Checks the Merkle list from its node keys up to its proofs. Values are hashed into leaves at
 * height 1, nodes are paired level by level up to a root, and the list hash combines that root
 * with the length. The tests compare what the list stores and returns with hashes rebuilt through
 * HashTag, with fixed vectors, or with exact key lists. Most use the in-memory database; the
 * vector test merges into RocksDB to show that a hash and the stored length survive the merge.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "rocksdb_inspector.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;
using tarvel_merkledb_testing::MemoryDatabase;

TEST(ProofListKeys, FormsAndHeights) {
  // A key is one height byte followed by the index as seven big-endian bytes, so rows sort by
  // height first and then by index. The index is thus limited to 56 bits, which the next line
  // fills completely.
  EXPECT_EQ(key_bytes(ProofListKey{5, 2}), (Bytes{2, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(key_bytes(ProofListKey{(1ull << 56) - 1, 0}), (Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(read_key<ProofListKey>(Bytes{2, 0, 0, 0, 0, 0, 0, 5}), (ProofListKey{5, 2}));
  // A non-empty list has one level for its leaves plus one for each halving, rounding up: 5 leaves
  // go 5, 3, 2, 1 and give height 4.
  const std::uint8_t heights[] = {0, 1, 2, 3, 3, 4};
  for (std::uint64_t n = 0; n < 6; ++n) EXPECT_EQ(tree_height_by_length(n), heights[n]) << n;
  EXPECT_EQ(tree_height_by_length((1ull << 56) - 1), 57);
  // A node at height 2 spans two leaves, so index 3 starts at leaf 3 * 2 = 6.
  EXPECT_EQ((ProofListKey{3, 2}).first_left_leaf_index(), 6u);
  // Going up halves the index, rounding down, so 3 becomes 1 while the height rises to 2.
  EXPECT_EQ((ProofListKey{3, 1}).parent(), (ProofListKey{1, 2}));
  EXPECT_EQ((ProofListKey{2, 1}).as_right(), (ProofListKey{3, 1}));
}

TEST(ProofListHashes, Vectors) {
  TempDir dir("proof-list");
  const auto& path = dir.path();
  auto db = std::move(*RocksDB::open(path, DbOptions{}));
  {
    auto snapshot = db->snapshot();
    // The index was never created, so opening it through a snapshot must act as an empty list.
    auto list = get_proof_list<std::uint64_t>(snapshot.get(), "never");
    EXPECT_EQ(list.object_hash(), empty_list_hash());
  }
  Fork fork = db->fork();
  // Kept outside the block so that the hash computed before the merge can be compared with the one
  // read afterwards.
  Hash in_fork;
  {
    auto one = get_proof_list<std::uint64_t>(&fork, "one");
    one.push(10);
    EXPECT_EQ(one.object_hash().to_hex(), "9aff50341fef57294cceec26c43924a00f6ce63b79429b1efd8544a70289d521");
    auto five = get_proof_list<std::uint64_t>(&fork, "five");
    for (std::uint64_t v : {10, 20, 30, 40, 50}) five.push(v);
    in_fork = five.object_hash();
    EXPECT_EQ(in_fork.to_hex(), "cd81b6f2ef6292840d213428b3aa6d0439abfb215de79e2a5cc3fcaeb25d468a");
  }
  ASSERT_TRUE(db->merge(std::move(fork).into_patch()).has_value());
  auto snapshot = db->snapshot();
  const Snapshot* s = snapshot.get();
  EXPECT_EQ(get_proof_list<std::uint64_t>(s, "five").object_hash(), in_fork);
  auto opened = get_or_create(s, IndexAddress("five"), IndexType::ProofList);
  // The list's state is its length in eight little-endian bytes.
  EXPECT_EQ(opened->metadata.state, (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ProofListHashes, EqualsHashListForEveryLength) {
  MemoryDatabase db;
  Fork fork = db.fork();
  auto list = get_proof_list<Hash>(&fork, "hashes");
  std::vector<Hash> pushed;
  for (std::uint8_t i = 0; i < 40; ++i) {
    // Checked before each push, which covers the empty list and lengths up to 39; the check after
    // the loop covers 40.
    EXPECT_EQ(list.object_hash(), HashTag::hash_list(pushed)) << pushed.size();
    pushed.push_back(tarvel_crypto::hash(Bytes{i}));
    list.push(pushed.back());
  }
  EXPECT_EQ(list.object_hash(), HashTag::hash_list(pushed));
  EXPECT_EQ(list.get(3), pushed[3]);
  // Position 40 is one past the last element and gives no value.
  EXPECT_EQ(list.get(40), std::nullopt);
  auto it = list.iter();
  for (const Hash& expected : pushed) EXPECT_EQ(it.next(), expected);
  EXPECT_FALSE(it.next());
}

TEST(ProofListRows, AfterEachPush) {
  using K = ProofListKey;
  MemoryDatabase db;
  Fork fork = db.fork();
  auto list = get_proof_list<Bytes>(&fork, "rows");
  const Bytes v[] = {{'a'}, {'b'}, {'c'}, {'d'}};
  auto leaf = [&](int i) { return HashTag::hash_leaf(v[i]); };
  using T = HashTag;
  struct Step {
    std::vector<std::pair<K, Hash>> nodes;  // every node row of heights 1 and up
  };
  // After the third push, leaf 2 has no sibling, so node {1, 2} is a single-node hash. The fourth
  // push must replace it with a two-child hash and recompute the root {0, 3} as well. Rows are
  // listed by height and then index, the order in which the loops below collect them.
  const Step steps[] = {
      {{{K{0, 1}, leaf(0)}}},
      {{{K{0, 1}, leaf(0)}, {K{1, 1}, leaf(1)}, {K{0, 2}, T::hash_node(leaf(0), leaf(1))}}},
      {{{K{0, 1}, leaf(0)},
        {K{1, 1}, leaf(1)},
        {K{2, 1}, leaf(2)},
        {K{0, 2}, T::hash_node(leaf(0), leaf(1))},
        {K{1, 2}, T::hash_single_node(leaf(2))},
        {K{0, 3}, T::hash_node(T::hash_node(leaf(0), leaf(1)), T::hash_single_node(leaf(2)))}}},
      {{{K{0, 1}, leaf(0)},
        {K{1, 1}, leaf(1)},
        {K{2, 1}, leaf(2)},
        {K{3, 1}, leaf(3)},
        {K{0, 2}, T::hash_node(leaf(0), leaf(1))},
        {K{1, 2}, T::hash_node(leaf(2), leaf(3))},
        {K{0, 3}, T::hash_node(T::hash_node(leaf(0), leaf(1)), T::hash_node(leaf(2), leaf(3)))}}},
  };
  for (int i = 0; i < 4; ++i) {
    list.push(v[i]);
    EXPECT_EQ(list.len(), static_cast<std::uint64_t>(i + 1));
    std::vector<std::pair<K, Hash>> nodes;
    // Four elements need only height 3, so scanning height 4 would also catch a surplus row above
    // the root.
    for (std::uint8_t height = 1; height <= 4; ++height) {
      for (std::uint64_t index = 0; index < 4; ++index) {
        if (auto hash = list.node_hash(K{index, height})) nodes.emplace_back(K{index, height}, *hash);
      }
    }
    EXPECT_EQ(nodes, steps[i].nodes) << "after push " << i + 1;
    for (int j = 0; j <= i; ++j) EXPECT_EQ(list.get(j), v[j]);
  }
}

TEST(ProofListRows, LengthLimitStops) {
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    auto opened = get_or_create(&fork, IndexAddress("huge"), IndexType::ProofList);
    auto [view, state] = std::move(*opened).into_parts<std::uint64_t>();
    // Writes the length straight into the state, which reaches the limit without any pushes. 2^56
    // - 1 is still accepted; one more would make 2^56, the number in the message.
    state.set((1ull << 56) - 1);
  }
  auto list = get_proof_list<std::uint64_t>(&fork, "huge");
  EXPECT_EQ(list.len(), (1ull << 56) - 1);
  try {
    list.push(1);
    // Reached only if push returns normally.
    ADD_FAILURE() << "push past the limit did not stop";
  } catch (const tarvel::Panic& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Length of a `ProofListIndex` exceeding the maximum allowed value (72057594037927936). This should never "
        "happen in realistic scenarios."))
        << e.what();
  }
}

// Rebuilds the root from a proof of a position inside the list.
Hash root_from_proof(const ListProof<Bytes>& proof, std::uint64_t position) {
  // Needs a proof with an entry, so the length is at least 1 and length - 1 does not wrap around.
  // Too few proof items make at() throw.
  Hash node = HashTag::hash_leaf(proof.entries.at(0).second);
  // At each height, i is the index of the current node and last that of the final node. For length
  // 5 and position 2 the siblings are {3, 1} on the right, {0, 2} on the left and {1, 3} on the
  // right.
  std::uint64_t i = position, last = proof.length - 1;
  std::size_t next = 0;
  for (std::uint8_t h = 1; h < tree_height_by_length(proof.length); ++h) {
    if (i % 2 == 1) {
      node = HashTag::hash_node(proof.proof.at(next++).hash, node);
    } else if (i < last) {
      node = HashTag::hash_node(node, proof.proof.at(next++).hash);
    } else {
      // The final node at an even index has no sibling and uses up no proof item. With length 5
      // and position 4 this happens at heights 1 and 2, so the proof holds only {0, 3}.
      node = HashTag::hash_single_node(node);
    }
    i /= 2;
    last /= 2;
  }
  // A proof with leftover items is as wrong as one with too few.
  EXPECT_EQ(next, proof.proof.size());
  return node;
}

TEST(ListProofs, RecombineForEveryPosition) {
  MemoryDatabase db;
  Fork fork = db.fork();
  auto list = get_proof_list<Bytes>(&fork, "proved");
  // Growing one list to 20 covers full and uneven trees. Pushing starts at n = 1, so the element
  // at position p is p + 1 twice.
  for (std::uint8_t n = 1; n <= 20; ++n) {
    list.push(Bytes{n, n});
    for (std::uint64_t p = 0; p < n; ++p) {
      auto proof = list.get_proof(p);
      ASSERT_EQ(proof.entries.size(), 1u);
      EXPECT_EQ(proof.entries[0], std::make_pair(p, Bytes{static_cast<std::uint8_t>(p + 1),
                                                          static_cast<std::uint8_t>(p + 1)}));
      // The proof yields only the tree root; the length has to be hashed in before it can equal
      // the list hash.
      EXPECT_EQ(HashTag::hash_list_node(proof.length, root_from_proof(proof, p)), list.object_hash())
          << "n=" << int(n) << " p=" << p;
    }
  }
}

TEST(ListProofs, Cases) {
  struct Case {
    std::uint64_t length;
    std::uint64_t position;
    std::vector<ProofListKey> keys;
    bool has_entry;
  };
  // A single element is its own root and needs no siblings. Position 7 lies past the end of 5
  // elements, so the proof has no entry and consists of the root {0, 4} alone.
  const Case cases[] = {
      {0, 3, {}, false},
      {1, 0, {}, true},
      {5, 4, {{0, 3}}, true},
      {5, 2, {{3, 1}, {0, 2}, {1, 3}}, true},
      {5, 7, {{0, 4}}, false},
  };
  for (const auto& c : cases) {
    MemoryDatabase db;
    Fork fork = db.fork();
    auto list = get_proof_list<Hash>(&fork, "l");
    for (std::uint64_t i = 0; i < c.length; ++i) list.push(h(static_cast<std::uint8_t>(i + 1)));
    auto proof = list.get_proof(c.position);
    EXPECT_EQ(proof.length, c.length);
    std::vector<ProofListKey> keys;
    for (const auto& item : proof.proof) {
      keys.push_back(item.key);
      EXPECT_EQ(list.node_hash(item.key), item.hash);
    }
    EXPECT_EQ(keys, c.keys) << c.length << "/" << c.position;
    EXPECT_EQ(proof.entries.size(), c.has_entry ? 1u : 0u);

    // The ordered JSON type keeps insertion order, while the default one sorts its keys and would
    // hide a change of field order.
    nlohmann::ordered_json json = proof;
    std::vector<std::string> order;
    for (auto& [key, value] : json.items()) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"proof", "entries", "length"}));
    EXPECT_EQ(json["length"], c.length);
    if (c.has_entry) {
      EXPECT_EQ(json["entries"][0][0], c.position);
      EXPECT_EQ(json["entries"][0][1], h(static_cast<std::uint8_t>(c.position + 1)).to_hex());
    }
  }
  MemoryDatabase db;
  Fork fork = db.fork();
  auto list = get_proof_list<std::uint64_t>(&fork, "l");
  for (std::uint64_t v : {10, 20}) list.push(v);
  nlohmann::ordered_json json = list.get_proof(1);
  // Position 1 of two elements needs just its left neighbour, the leaf hash over the byte form of
  // 10.
  const Hash sibling = HashTag::hash_leaf(to_bytes(std::uint64_t{10}));
  EXPECT_EQ(json.dump(), "{\"proof\":[{\"index\":0,\"height\":1,\"hash\":\"" + sibling.to_hex() +
                             "\"}],\"entries\":[[1,20]],\"length\":2}");
  nlohmann::ordered_json empty = ListProof<std::uint64_t>{};
  EXPECT_EQ(empty.dump(), "{\"proof\":[],\"entries\":[],\"length\":0}");
}

}  // namespace
}  // namespace tarvel_merkledb
