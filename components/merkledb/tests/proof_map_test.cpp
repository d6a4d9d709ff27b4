/*
 * Checks a Merkle tree map kept in database rows, from the bit paths that place keys in the tree
 * up to whole maps, their proofs and the cache of upper branch nodes. Many map tests compare two
 * routes to the same entries: a map that went through puts, removals, clears, flushes or
 * rollbacks, and one built directly, which must agree in object hash and often in rows and stored
 * state. Proofs are folded back into a root hash by a separate recursion and held against the
 * map's own hash. Map objects are closed before their rows are dumped or their fork is flushed,
 * rolled back or turned into a patch, hence the many inner scopes.
 */
#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;
using tarvel_merkledb_testing::MemoryDatabase;

Hash filled(std::uint8_t fill) { return Hash::from_slice(Bytes(32, fill)).value(); }
// Bits are counted from the low end of each byte, so `first` settles path bits 0 to 7 and the low
// bit of `rest` is bit 8. with_first(0x02) differs from the all-zero key first at bit 1, while
// with_first(0x00, 0x01) and with_first(0x00, 0x03) share nine bits and part at bit 9.
Hash with_first(std::uint8_t first, std::uint8_t rest = 0) {
  Bytes bytes(32, rest);
  bytes[0] = first;
  return Hash::from_slice(bytes).value();
}

// Short keys are padded with zero bytes to 32 before the path is cut to its first `end` bits, so a
// test names just the bytes that matter: branch_path({0x05}, 3) is the path 1, 0, 1.
ProofPath branch_path(Bytes key, std::uint16_t end) {
  key.resize(32, 0);
  return ProofPath::leaf(key).prefix(end);
}

// Pins the three written forms of a path: the compressed one that goes into hashes, the fixed-size
// key form that names rows, and the text form seen in proofs. Changing one of them changes object
// hashes, stored rows or proof JSON.
TEST(ProofPaths, BitsAndForms) {
  EXPECT_EQ(ProofPath::leaf(with_first(0x01).as_bytes()).bit(0), ChildKind::Right);
  EXPECT_EQ(ProofPath::leaf(with_first(0x80).as_bytes()).bit(7), ChildKind::Right);
  Bytes second(32, 0);
  second[1] = 1;
  EXPECT_EQ(ProofPath::leaf(second).bit(8), ChildKind::Right);

  struct Case {
    ProofPath path;
    Bytes compressed;
  };
  const Bytes ff(32, 0xFF);
  // The compressed form is the end in base 128, low seven bits first, then only the bytes that
  // hold path bits. 256 is 2 * 128 + 0, so a leaf starts 0x80, 0x02; 200 is 1 * 128 + 72, so it
  // starts 0xC8, 0x01 and goes on with 200 / 8 = 25 bytes.
  Bytes leaf_form{0x80, 0x02};
  leaf_form.insert(leaf_form.end(), ff.begin(), ff.end());
  Bytes end200{0xC8, 0x01};
  end200.insert(end200.end(), 25, 0xFF);
  // With an end of 10 the second path byte keeps two bits, 0xFF becoming 0x03. Bits past the end
  // are cleared, so equal paths give equal bytes whatever the key behind them held.
  const Case cases[] = {
      {branch_path(ff, 10), {0x0A, 0xFF, 0x03}},
      {branch_path(ff, 16), {0x10, 0xFF, 0xFF}},
      {branch_path(ff, 200), end200},
      {ProofPath::leaf(ff), leaf_form},
      {branch_path(ff, 0), {0x00}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 34> out{};
    const std::size_t n = c.path.write_compressed(out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.compressed) << c.path.end();
  }
  // The key form has a fixed 34 bytes: a kind byte, 0 for a branch and 1 for a leaf, then 32 path
  // bytes padded with zeros, then the end. A leaf's end of 256 does not fit in one byte and is
  // written as 0, so the kind byte is what tells a leaf from a branch path of end 0.
  Bytes key10{0x00, 0xFF, 0x03};
  key10.resize(33, 0);
  key10.push_back(0x0A);
  EXPECT_EQ(key_bytes(branch_path(ff, 10)), key10);
  Bytes leaf_key{0x01};
  leaf_key.insert(leaf_key.end(), ff.begin(), ff.end());
  leaf_key.push_back(0);
  EXPECT_EQ(key_bytes(ProofPath::leaf(ff)), leaf_key);
  EXPECT_EQ(read_key<ProofPath>(key10), branch_path(ff, 10));

  EXPECT_EQ(branch_path(Bytes{0x05}, 3).to_text(), "101");
  EXPECT_EQ(ProofPath::leaf(ff).to_text(), std::string(256, '1'));
  const ProofPath a = ProofPath::leaf(ff);
  // Paths that start at different bits share no prefix, even when cut from the same key. In the
  // next check 0xFE has its lowest bit clear, so the two keys part at bit 8.
  EXPECT_EQ(a.common_prefix_len(a.suffix(1)), 0);
  EXPECT_EQ(a.common_prefix_len(ProofPath::leaf(with_first(0xFF, 0xFE).as_bytes())), 8);

  EXPECT_EQ(AttributeCodec<ProofPath>::read(Bytes(33)).error().message(), "Invalid `ProofPath` size");
  // A node takes 132 bytes, two 32-byte hashes and two 34-byte path keys, so one byte less and one
  // byte more must both be refused.
  for (std::size_t size : {131u, 133u}) {
    EXPECT_EQ(from_bytes<BranchNode>(Bytes(size)).error().message(), "Wrong buffer size");
  }
}

// Builds the hashed input by hand: the tag byte 0x04, the left and right hashes, then the two
// compressed paths. An unset right child takes part as a zero hash and the single byte of an empty
// path, which makes 1 + 32 + 32 + 34 + 1 = 100 bytes.
TEST(BranchNodes, EmptyRightChildStillHashes) {
  BranchNode node = BranchNode::empty();
  const ProofPath left = ProofPath::leaf(filled(0x22).as_bytes());
  node.set_child(ChildKind::Left, left, filled(1));
  Bytes input{0x04};
  Bytes one(32, 1), zero(32, 0);
  input.insert(input.end(), one.begin(), one.end());
  input.insert(input.end(), zero.begin(), zero.end());
  std::array<std::uint8_t, 34> compressed{};
  left.write_compressed(compressed.data());
  // A leaf path fills the whole array, so the length returned by `write_compressed` can be
  // ignored; with a shorter path the unused tail would end up in the hash input.
  input.insert(input.end(), compressed.begin(), compressed.end());
  input.push_back(0x00);
  EXPECT_EQ(node.object_hash(), tarvel_crypto::hash(input));
  EXPECT_EQ(node.child_path(ChildKind::Left), left);
  const BranchNode read = from_bytes<BranchNode>(to_bytes(node)).value();
  EXPECT_EQ(read.bytes(), node.bytes());
}

// The stored state of an index, read from the pool without borrowing the index.
std::optional<Bytes> state_of(Fork& fork, std::string_view name) {
  // The name must already have metadata in the pool, because the lookup result is dereferenced
  // straight away. An empty optional coming back means that the index exists but stores no state,
  // as a map without entries does.
  View<ReadonlyFork> pool(fork.readonly(), pool_address());
  return pool.get<IndexMetadata<Bytes>>(ByteSpan(IndexAddress(name).fully_qualified_name()))->state;
}

// Every row of a map's view, for comparing trees.
template <typename Map>
Rows dump(Fork& fork, std::string_view name) {
  // Reading through the read-only side of the fork includes changes that are not flushed yet.
  auto opened = get_or_create(fork.readonly(), IndexAddress(name), IndexType::ProofMap);
  return rows_of(opened->view);
}

// Insertion order must not show in the hash. The fixed hex values also catch a change of the
// hashing itself, which a comparison of two maps built by the same code would miss.
TEST(ProofMaps, Vectors) {
  for (bool reverse : {false, true}) {
    MemoryDatabase db;
    Fork fork = db.fork();
    auto map = get_proof_map<std::string, Hash>(&fork, "m");
    if (reverse) {
      map.put("b", filled(2));
      map.put("a", filled(1));
    } else {
      map.put("a", filled(1));
      map.put("b", filled(2));
    }
    EXPECT_EQ(map.object_hash().to_hex(), "4dcbd84d772ffd92633cd138362215476dcbc1718996a53127220e52abda7821");
    // The state holds the root's path in key form: kind 0, first byte 0x02, end 2. So the paths of
    // "a" and "b" both have bit 0 clear and bit 1 set, and part at bit 2.
    Bytes root_key{0x00, 0x02};
    root_key.resize(33, 0);
    root_key.push_back(0x02);
    EXPECT_EQ(state_of(fork, "m"), root_key);
  }
  MemoryDatabase db;
  Fork fork = db.fork();
  auto hashed = get_proof_map<Hash, Hash>(&fork, "hashed");
  auto raw = get_proof_map<Hash, Hash, Raw>(&fork, "raw");
  hashed.put(filled(0x11), filled(1));
  raw.put(filled(0x11), filled(1));
  EXPECT_EQ(hashed.object_hash().to_hex(), "9fd3b3002d3c5bd9eadac64b7bed5730dd3ad969305c15d79a47e85327e51e39");
  EXPECT_EQ(raw.object_hash(), hashed.object_hash());
}

TEST(ProofMaps, SmallShapes) {
  MemoryDatabase db;
  Fork fork = db.fork();
  auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "m");
  EXPECT_EQ(map.object_hash(), empty_map_hash());
  map.remove(filled(1));
  EXPECT_FALSE(map.get(filled(1)));

  const Hash k = with_first(0x00), other = with_first(0x00, 0x00);
  (void)other;
  map.put(k, Bytes{1});
  map.put(k, Bytes{2});
  const ProofPath kp = ProofPath::leaf(k.as_slice());
  std::array<std::uint8_t, 34> compressed{};
  kp.write_compressed(compressed.data());
  // A map with one entry has no branch node, so its hash is made from the compressed leaf path and
  // the leaf hash of the latest value. The value of the first put must leave no trace.
  EXPECT_EQ(map.object_hash(),
            HashTag::hash_map_node(HashTag::hash_single_entry_map(compressed, HashTag::hash_leaf(Bytes{2}))));
  EXPECT_EQ(map.get(k), Bytes{2});

  // Keys differing first at bit 9: root path of end 9.
  Bytes nine(32, 0);
  // Byte 1 with 0x02 sets bit 8 + 1 = 9, so the two keys agree on bits 0 to 8. The root becomes a
  // branch with nine zero bits, stored as 33 zero bytes and a final 9.
  nine[1] = 0x02;
  const Hash k9 = Hash::from_slice(nine).value();
  map.put(k9, Bytes{3});
  Bytes root_key(34, 0);
  root_key[33] = 9;
  EXPECT_EQ(state_of(fork, "m"), root_key);
}

// Checks that a tree's shape depends on its entries alone. Of 300 random keys 200 stay after every
// third one goes, and three insertion orders must each end in the rows, state and hash of a map
// that was given just those 200.
TEST(ProofMaps, RemovalsMatchDirectInsertion) {
  std::mt19937 rng(7);
  std::vector<Hash> keys;
  for (int i = 0; i < 300; ++i) {
    Bytes bytes(32);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
    keys.push_back(Hash::from_slice(bytes).value());
  }
  // The final set: every third key removed after all were inserted.
  std::vector<Hash> kept;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i % 3 != 0) kept.push_back(keys[i]);
  }
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    auto direct = get_proof_map<Hash, Hash, Raw>(&fork, "direct");
    for (const Hash& key : kept) direct.put(key, object_hash(std::string(key.to_hex())));
  }
  const Rows expected_rows = dump<void>(fork, "direct");
  const auto expected_state = get_or_create(fork.readonly(), IndexAddress("direct"), IndexType::ProofMap)->metadata.state;
  Hash expected_hash;
  { expected_hash = get_proof_map<Hash, Hash, Raw>(&fork, "direct").object_hash(); }
  for (int round = 0; round < 3; ++round) {
    const std::string name = "shuffled" + std::to_string(round);
    std::vector<Hash> order = keys;
    std::shuffle(order.begin(), order.end(), rng);
    {
      auto map = get_proof_map<Hash, Hash, Raw>(&fork, name);
      // The placeholder value is replaced further down. A leaf or branch hash that the second put
      // failed to refresh would survive in the rows and fail the comparison with the direct map.
      for (const Hash& key : order) map.put(key, filled(0xEE));
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i % 3 == 0) map.remove(keys[i]);
      }
      std::shuffle(order.begin(), order.end(), rng);
      for (const Hash& key : order) {
        if (std::find(kept.begin(), kept.end(), key) != kept.end()) map.put(key, object_hash(std::string(key.to_hex())));
      }
      EXPECT_EQ(map.object_hash(), expected_hash) << round;
    }
    EXPECT_EQ(dump<void>(fork, name), expected_rows) << round;
    EXPECT_EQ(get_or_create(fork.readonly(), IndexAddress(name), IndexType::ProofMap)->metadata.state, expected_state);
  }
  // After its round this map holds exactly the kept keys, so removing them must bring it back to
  // the hash of a map without entries.
  auto map = get_proof_map<Hash, Hash, Raw>(&fork, "shuffled0");
  for (const Hash& key : kept) map.remove(key);
  EXPECT_EQ(map.object_hash(), empty_map_hash());
  EXPECT_FALSE(map.iter().next());
}

// Removing "a" from {"a", "b"} leaves the rows, state and hash of a map that
// only ever held "b".
TEST(ProofMaps, RemovingOneOfTwoLeavesTheOthersMap) {
  MemoryDatabase db;
  Fork fork = db.fork();
  Hash two_hash, only_hash;
  {
    auto two = get_proof_map<std::string, Hash>(&fork, "two");
    two.put("a", filled(1));
    two.put("b", filled(2));
    two.remove("a");
    two_hash = two.object_hash();
    auto only = get_proof_map<std::string, Hash>(&fork, "only-b");
    only.put("b", filled(2));
    only_hash = only.object_hash();
  }
  EXPECT_EQ(two_hash, only_hash);
  EXPECT_EQ(dump<void>(fork, "two"), dump<void>(fork, "only-b"));
  EXPECT_EQ(state_of(fork, "two"), state_of(fork, "only-b"));
}

TEST(ProofMaps, RemovingFromTwoAndThree) {
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    auto map = get_proof_map<std::string, Hash>(&fork, "two");
    map.put("a", filled(1));
    map.put("b", filled(2));
    map.remove("a");
    auto only = get_proof_map<std::string, Hash>(&fork, "only-b");
    only.put("b", filled(2));
    EXPECT_EQ(map.object_hash(), only.object_hash());
    // Removing an absent key while a lone leaf is the root must leave that leaf in place; the next
    // call then takes it away.
    map.remove("zzz");
    map.remove("b");
    EXPECT_EQ(map.object_hash(), empty_map_hash());
  }
  EXPECT_EQ(dump<void>(fork, "two"), Rows{});
  EXPECT_EQ(get_or_create(fork.readonly(), IndexAddress("two"), IndexType::ProofMap)->metadata.state, std::nullopt);

  // A and B share a longer prefix than either shares with C.
  const Hash a = with_first(0x00, 0x01), b = with_first(0x00, 0x03), c = with_first(0x01);
  auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "three");
  map.put(a, Bytes{'a'});
  map.put(b, Bytes{'b'});
  map.put(c, Bytes{'c'});
  map.remove(a);
  auto fresh = get_proof_map<Hash, Bytes, Raw>(&fork, "two-left");
  fresh.put(b, Bytes{'b'});
  fresh.put(c, Bytes{'c'});
  EXPECT_EQ(map.object_hash(), fresh.object_hash());
  EXPECT_EQ(map.get(a), std::nullopt);
  auto it = map.iter();
  EXPECT_EQ(it.next()->first, b);
  EXPECT_EQ(it.next()->first, c);
  EXPECT_FALSE(it.next());
  map.clear();
  EXPECT_EQ(map.object_hash(), empty_map_hash());
  EXPECT_FALSE(map.contains(b));
}

TEST(ProofMaps, IterationFollowsKeyBytes) {
  MemoryDatabase db;
  Fork fork = db.fork();
  auto map = get_proof_map<std::string, std::uint64_t>(&fork, "names");
  for (auto [k, v] : std::initializer_list<std::pair<const char*, std::uint64_t>>{{"b", 2}, {"a", 1}, {"c", 3}}) {
    map.put(k, v);
  }
  auto it = map.iter();
  for (auto [k, v] : std::initializer_list<std::pair<const char*, std::uint64_t>>{{"a", 1}, {"b", 2}, {"c", 3}}) {
    EXPECT_EQ(it.next(), std::make_pair(std::string(k), v));
  }
  EXPECT_FALSE(it.next());
  auto keys = map.keys();
  EXPECT_EQ(keys.next(), "a");
  auto values = map.values();
  EXPECT_EQ(values.next(), 1u);
  // Nothing was merged into this database, so the snapshot holds no index of this name. Opening it
  // read-only must still give an empty map instead of failing.
  auto snapshot = db.snapshot();
  auto never = get_proof_map<std::string, Hash>(static_cast<const Snapshot*>(snapshot.get()), "never");
  EXPECT_EQ(never.object_hash(), empty_map_hash());
}

// The branch cache's table against an ordered map: growth, probe runs that
// wrap around the table's end, and removals from the middle of a run.
TEST(BranchCaches, TableAgreesWithAMap) {
  std::mt19937 rng(5);
  detail::BranchCache cache;
  std::map<std::uint32_t, BranchNode> expected;
  std::set<std::uint32_t> expected_dirty;
  // Packs the key into the first three bytes of the left hash and the step's low byte into the
  // rest, so a lookup that lands on another key's node gives different bytes, as does an outdated
  // node unless the two steps are a multiple of 256 apart.
  auto node_for = [](std::uint32_t key, std::uint8_t round) {
    BranchNode node = BranchNode::empty();
    Bytes bytes(32, round);
    bytes[0] = static_cast<std::uint8_t>(key);
    bytes[1] = static_cast<std::uint8_t>(key >> 8);
    bytes[2] = static_cast<std::uint8_t>(key >> 16);
    node.set_child_hash(ChildKind::Left, Hash::from_slice(bytes).value());
    return node;
  };
  for (int step = 0; step < 40000; ++step) {
    // Few distinct keys early (dense runs), all of them later.
    // Keys the cache can name: an end below 16 and that many path bits.
    const std::uint32_t raw = static_cast<std::uint32_t>(rng() % (step < 20000 ? 3000 : (1u << 20)));
    // The low four bits of `raw` are the end and the rest are path bits, cut to that many. raw =
    // 58 gives end 10 and bits 3, so the key is 3 | 10 << 16. Short ends make keys coincide, as
    // raw = 16 and raw = 32 both give key 0, so stores often overwrite.
    const std::uint32_t end = raw % 16;
    const std::uint32_t key = ((raw >> 4) & ((1u << end) - 1)) | end << 16;
    switch (rng() % 4) {
      case 0:
      case 1: {
        const BranchNode node = node_for(key, static_cast<std::uint8_t>(step));
        const bool dirty = rng() % 2 == 0;
        cache.store(key, node, dirty);
        expected.insert_or_assign(key, node);
        // A clean store over a dirty node does not take its mark away, so nothing leaves
        // `expected_dirty` here; erasing, clearing and taking do that.
        if (dirty) expected_dirty.insert(key);
        break;
      }
      case 2:
        cache.erase(key);
        expected.erase(key);
        expected_dirty.erase(key);
        break;
      default: {
        const BranchNode* found = cache.find(key);
        auto it = expected.find(key);
        ASSERT_EQ(found != nullptr, it != expected.end()) << step;
        if (found) {
          EXPECT_EQ(found->bytes(), it->second.bytes()) << step;
        }
      }
    }
    // Comparing sizes after each step catches a removal that loses a neighbour in the same probe
    // run, long before a lookup happens to ask for it.
    ASSERT_EQ(cache.size(), expected.size()) << step;
    if (step % 7000 == 0) {
      // Dirty nodes come out once each, under the paths that name them.
      std::set<std::uint32_t> taken;
      // `take_dirty` hands over the marked nodes and drops the marks but keeps the nodes cached.
      // That is why `expected` stays untouched here and the second call must visit nothing.
      cache.take_dirty([&](const ProofPath& path, const BranchNode& node) {
        const std::uint32_t key = detail::BranchCache::key_of(path).value();
        EXPECT_TRUE(taken.insert(key).second) << step;
        EXPECT_EQ(node.bytes(), expected.at(key).bytes()) << step;
      });
      EXPECT_EQ(taken, expected_dirty) << step;
      expected_dirty.clear();
      cache.take_dirty([&](const ProofPath&, const BranchNode&) { ADD_FAILURE() << "taken twice"; });
    }
    // Emptying the table midway checks that it can be filled again: the steps that follow reuse
    // it, and the take at step 35000 must report only nodes marked since the clearing.
    if (step == 30000) {
      cache.clear();
      expected.clear();
      expected_dirty.clear();
    }
  }
  for (const auto& [key, node] : expected) {
    const BranchNode* found = cache.find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(found->bytes(), node.bytes());
  }
}

// A cache key keeps the path bits in its low 16 bits and the end above them, and covers ends of 0
// to 15. Leaves and longer branch paths have no key. Ten set bits are 0x3FF, so that path becomes
// 0x3FF | 10 << 16.
TEST(BranchCaches, KeysNameOnlyShortBranchPaths) {
  Bytes bits(32, 0xFF);
  EXPECT_EQ(detail::BranchCache::key_of(ProofPath::leaf(bits)), std::nullopt);
  EXPECT_EQ(detail::BranchCache::key_of(branch_path(bits, 16)), std::nullopt);
  EXPECT_EQ(detail::BranchCache::key_of(branch_path(bits, 0)), 0u);
  EXPECT_EQ(detail::BranchCache::key_of(branch_path(bits, 10)), 0x3FFu | 10u << 16);
  // The start does not matter, nor do the bits past the end.
  EXPECT_EQ(detail::BranchCache::key_of(branch_path(bits, 15).start_from(7)), 0x7FFFu | 15u << 16);
  EXPECT_EQ(detail::BranchCache::key_of(ProofPath::leaf(bits).prefix(3)), 7u | 3u << 16);
  // A key names the branch path whose key form it came from.
  for (std::uint16_t end : {0, 1, 8, 9, 15}) {
    // The ends cover an empty path, partial bytes and one full byte. `take_dirty` reports nodes by
    // path, so a path rebuilt from a key must give the same row key as the original.
    const ProofPath path = branch_path(bits, end);
    const ProofPath named = detail::BranchCache::path_of(*detail::BranchCache::key_of(path));
    EXPECT_EQ(key_bytes(named), key_bytes(path)) << end;
    EXPECT_EQ(named.start(), 0) << end;
  }
}

// Keys whose paths share their first bits in many ways: branch paths end both
// before and after bit 16, so both cached and uncached nodes are rewritten.
std::vector<Hash> clustered_keys(std::mt19937& rng, int count) {
  std::vector<Hash> keys;
  for (int i = 0; i < count; ++i) {
    Bytes bytes(32, 0);
    // Byte 0 varies in bits 0 and 1 only, and byte 1 is zero about two times in three, so many
    // keys share their first 16 bits and part in byte 2 (bits 16 to 18) or not before byte 31.
    // Keys can repeat, and callers must allow for that.
    bytes[0] = static_cast<std::uint8_t>(rng() % 4);
    bytes[1] = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() : 0);
    bytes[2] = static_cast<std::uint8_t>(rng() % 8);
    bytes[31] = static_cast<std::uint8_t>(rng());
    keys.push_back(Hash::from_slice(bytes).value());
  }
  return keys;
}

// The object hash of a map holding exactly `entries`, built afresh.
Hash fresh_hash(const std::map<Hash, Bytes>& entries) {
  // The database lives only inside this call, so nothing the tested map did can reach the
  // reference.
  MemoryDatabase db;
  Fork fork = db.fork();
  auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "fresh");
  for (const auto& [key, value] : entries) map.put(key, value);
  return map.object_hash();
}

// One map object kept through reads and writes mixed in any order answers as
// a map built afresh from the same entries.
TEST(ProofMaps, OneLongLivedMapAgreesWithFreshOnes) {
  std::mt19937 rng(21);
  const std::vector<Hash> keys = clustered_keys(rng, 120);
  std::map<Hash, Bytes> entries;
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "m");
    for (int step = 0; step < 600; ++step) {
      // Keys are drawn without regard to whether the map holds them, so puts overwrite as well as
      // insert, and removals can miss. `entries` follows each operation.
      const Hash& key = keys[rng() % keys.size()];
      switch (rng() % 5) {
        case 0:
        case 1: {
          // The value spells out the step in two bytes, low byte first: step 599 is {0x57, 0x02}.
          // No two puts write the same value, so a stale leaf cannot pass for a current one.
          const Bytes value{static_cast<std::uint8_t>(step), static_cast<std::uint8_t>(step >> 8)};
          map.put(key, value);
          entries.insert_or_assign(key, value);
          break;
        }
        case 2:
          map.remove(key);
          entries.erase(key);
          break;
        case 3: {
          // A proof reads the nodes on the key's way and fills the cache.
          auto proof = map.get_proof(key);
          auto it = entries.find(key);
          ASSERT_EQ(proof.entries.at(0).value.has_value(), it != entries.end()) << step;
          if (it != entries.end()) {
            EXPECT_EQ(*proof.entries[0].value, it->second);
          }
          break;
        }
        default:
          if (rng() % 20 == 0) {
            map.clear();
            entries.clear();
          }
      }
      // Asking for the hash only now and then lets 25 steps pile up in between, so several pending
      // changes to the same nodes have to combine correctly.
      if (step % 25 == 0) {
        ASSERT_EQ(map.object_hash(), fresh_hash(entries)) << step;
      }
    }
    EXPECT_EQ(map.object_hash(), fresh_hash(entries));
  }
  // The rows written are those of the final set inserted directly.
  {
    auto direct = get_proof_map<Hash, Bytes, Raw>(&fork, "direct");
    for (const auto& [key, value] : entries) direct.put(key, value);
  }
  EXPECT_EQ(dump<void>(fork, "m"), dump<void>(fork, "direct"));
}

// Each map object starts afresh: what one read or wrote before a flush, a
// rollback, `into_patch` or a merge does not linger in the next one, and a
// map over a snapshot keeps answering for that snapshot.
TEST(ProofMaps, ReadsAfterFlushRollbackAndMerge) {
  std::mt19937 rng(3);
  const std::vector<Hash> keys = clustered_keys(rng, 60);
  // The entries the fork is expected to hold. Despite the name it also follows the pending
  // removals further down and the puts of the second fork.
  std::map<Hash, Bytes> flushed;
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "m");
    for (std::size_t i = 0; i < 30; ++i) {
      map.put(keys[i], Bytes{1});
      flushed.insert_or_assign(keys[i], Bytes{1});
    }
    EXPECT_EQ(map.object_hash(), fresh_hash(flushed));
  }
  fork.flush();
  {
    // Reads fill this map's cache; the writes after them are rolled back.
    auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "m");
    EXPECT_EQ(map.object_hash(), fresh_hash(flushed));
    for (std::size_t i = 0; i < 30; ++i) map.get_proof(keys[i]);
    // The writes to be undone come in three kinds: indexes 20 to 29 overwrite flushed entries, 30
    // to 49 were not put before, and 0 to 9 are removed. None may survive the rollback, either in
    // rows or in nodes the next map object starts from.
    for (std::size_t i = 20; i < 50; ++i) map.put(keys[i], Bytes{2});
    for (std::size_t i = 0; i < 10; ++i) map.remove(keys[i]);
  }
  fork.rollback();
  {
    auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "m");
    EXPECT_EQ(map.object_hash(), fresh_hash(flushed));
    for (std::size_t i = 0; i < 10; ++i) {
      map.remove(keys[i]);
      flushed.erase(keys[i]);
    }
    EXPECT_EQ(map.object_hash(), fresh_hash(flushed));
  }
  // A read-only view of the fork sees the unflushed writes.
  {
    auto readonly = get_proof_map<Hash, Bytes, Raw>(fork.readonly(), "m");
    EXPECT_EQ(readonly.object_hash(), fresh_hash(flushed));
  }
  Patch patch = std::move(fork).into_patch();
  // Kept as a separate hash, since `flushed` moves on with the second fork while the old snapshot
  // must go on answering with this one.
  const Hash before_merge = fresh_hash(flushed);
  {
    auto through_patch = get_proof_map<Hash, Bytes, Raw>(static_cast<const Snapshot*>(&patch), "m");
    EXPECT_EQ(through_patch.object_hash(), before_merge);
  }
  ASSERT_TRUE(db.merge(std::move(patch)));

  auto snapshot = db.snapshot();
  auto old_map = get_proof_map<Hash, Bytes, Raw>(static_cast<const Snapshot*>(snapshot.get()), "m");
  // Reading each key before the second merge lets the old map load nodes early, so the checks
  // after the merge cover what it already holds as well as what it still reads from its snapshot.
  for (const Hash& key : keys) old_map.get_proof(key);
  Fork next = db.fork();
  {
    auto map = get_proof_map<Hash, Bytes, Raw>(&next, "m");
    for (std::size_t i = 30; i < 60; ++i) {
      map.put(keys[i], Bytes{3});
      flushed.insert_or_assign(keys[i], Bytes{3});
    }
  }
  ASSERT_TRUE(db.merge(std::move(next).into_patch()));
  EXPECT_EQ(old_map.object_hash(), before_merge);
  // The earlier puts of indexes 30 to 49 were rolled back and those of 30 to 59 came with the
  // second merge, so the old snapshot must report these keys missing.
  for (std::size_t i = 30; i < 60; ++i) EXPECT_FALSE(old_map.get_proof(keys[i]).entries.at(0).value) << i;
  auto new_snapshot = db.snapshot();
  auto new_map = get_proof_map<Hash, Bytes, Raw>(static_cast<const Snapshot*>(new_snapshot.get()), "m");
  EXPECT_EQ(new_map.object_hash(), fresh_hash(flushed));
}

std::string text_of(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }
// Row keys of a `Hash` key's leaf and value rows, and of a branch path.
std::string leaf_row(const Hash& key) { return "\x01" + text_of(key.as_slice()) + std::string(1, '\0'); }
// Value rows have the tag 2 and the 32 key bytes but no end byte, so they are one byte shorter
// than leaf rows. By first byte, branch rows (0) sort before leaf rows (1), and those before value
// rows (2).
std::string value_row(const Hash& key) { return "\x02" + text_of(key.as_slice()); }
std::string branch_row(const ProofPath& path) { return text_of(key_bytes(path)); }
// A leaf row holds the hash of the value, not the value itself; it is the same hash that the
// parent branch carries for that child.
std::string leaf_hash_text(ByteSpan value) { return text_of(HashTag::hash_leaf(value).as_bytes()); }

// The map's address in `fork`, for looking at its pending changes.
ResolvedAddress address_of(Fork& fork, std::string_view name) {
  return get_or_create(fork.readonly(), IndexAddress(name), IndexType::ProofMap)->view.address();
}

// The rows and state a map leaves, case by case: the shapes of one and two
// entries, removals that find nothing, and clearing.
TEST(ProofMaps, RowsAndStateByCase) {
  using RawMap = ProofMapIndex<Fork*, Hash, Bytes, Raw>;
  Bytes nine_bytes(32, 0);
  nine_bytes[1] = 0x02;  // differs from zero first at bit 9
  const Hash zero = with_first(0x00), nine = Hash::from_slice(nine_bytes).value(), one = with_first(0x01);
  struct Case {
    std::string label;
    std::function<void(RawMap&)> write;
    Rows rows;
    std::optional<Bytes> state;
  };
  const Bytes empty_state;
  auto state_bytes = [](const ProofPath& path) { return key_bytes(path); };
  // Bit 9 is clear in `zero` and set in `nine`, so they are the left and right child whatever
  // order a case puts them in.
  BranchNode nine_root = BranchNode::empty();
  nine_root.set_child(ChildKind::Left, ProofPath::leaf(zero.as_slice()), HashTag::hash_leaf(Bytes{1}));
  nine_root.set_child(ChildKind::Right, ProofPath::leaf(nine.as_slice()), HashTag::hash_leaf(Bytes{2}));
  BranchNode zero_root = BranchNode::empty();
  zero_root.set_child(ChildKind::Left, ProofPath::leaf(zero.as_slice()), HashTag::hash_leaf(Bytes{1}));
  zero_root.set_child(ChildKind::Right, ProofPath::leaf(one.as_slice()), HashTag::hash_leaf(Bytes{3}));
  // Each case gives the calls, the rows they must leave, listed in key order, and the state. The
  // state is the key form of the root's path: the leaf's path for one entry, the shared prefix for
  // two, and none for an empty map.
  const Case cases[] = {
      {"empty map, remove", [&](RawMap& map) { map.remove(zero); }, {}, std::nullopt},
      {"one entry",
       [&](RawMap& map) { map.put(zero, Bytes{1}); },
       {{branch_row(ProofPath::leaf(zero.as_slice())), leaf_hash_text(Bytes{1})}, {value_row(zero), "\x01"}},
       state_bytes(ProofPath::leaf(zero.as_slice()))},
      {"one key put twice",
       [&](RawMap& map) {
         // The second put must replace the value row and the leaf hash together, while the path,
         // and so the state, stays the same.
         map.put(zero, Bytes{1});
         map.put(zero, Bytes{7});
       },
       {{leaf_row(zero), leaf_hash_text(Bytes{7})}, {value_row(zero), "\x07"}},
       state_bytes(ProofPath::leaf(zero.as_slice()))},
      {"paths differing at bit 9",
       [&](RawMap& map) {
         map.put(nine, Bytes{2});
         map.put(zero, Bytes{1});
       },
       {{branch_row(ProofPath::leaf(zero.as_slice()).prefix(9)), text_of(nine_root.bytes())},
        {leaf_row(zero), leaf_hash_text(Bytes{1})},
        {leaf_row(nine), leaf_hash_text(Bytes{2})},
        {value_row(zero), "\x01"},
        {value_row(nine), "\x02"}},
       state_bytes(ProofPath::leaf(zero.as_slice()).prefix(9))},
      {"paths differing at bit 0",
       [&](RawMap& map) {
         map.put(one, Bytes{3});
         map.put(zero, Bytes{1});
       },
       {{std::string(34, '\0'), text_of(zero_root.bytes())},
        {leaf_row(zero), leaf_hash_text(Bytes{1})},
        {leaf_row(one), leaf_hash_text(Bytes{3})},
        {value_row(zero), "\x01"},
        {value_row(one), "\x03"}},
       Bytes(34, 0)},
      {"one of two removed",
       [&](RawMap& map) {
         map.put(one, Bytes{3});
         map.put(zero, Bytes{1});
         // With `one` gone the root branch has a single child left, so its row must go too and the
         // state changes from the branch path to the leaf path of `zero`.
         map.remove(one);
       },
       {{leaf_row(zero), leaf_hash_text(Bytes{1})}, {value_row(zero), "\x01"}},
       state_bytes(ProofPath::leaf(zero.as_slice()))},
      {"both removed",
       [&](RawMap& map) {
         map.put(one, Bytes{3});
         map.put(zero, Bytes{1});
         map.remove(one);
         map.remove(zero);
       },
       {},
       std::nullopt},
      {"cleared",
       [&](RawMap& map) {
         map.put(one, Bytes{3});
         map.put(zero, Bytes{1});
         map.clear();
       },
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryDatabase db;
    Fork fork = db.fork();
    {
      auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "m");
      c.write(map);
    }
    EXPECT_EQ(dump<void>(fork, "m"), c.rows) << c.label;
    EXPECT_EQ(state_of(fork, "m"), c.state) << c.label;
    // A map left without entries is opened again to see that a missing state reads back as an
    // empty tree.
    if (c.rows.empty()) {
      auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "m");
      EXPECT_EQ(map.object_hash(), empty_map_hash()) << c.label;
    }
  }
  (void)empty_state;
}

// Removing a key that the map does not hold writes nothing and keeps the
// state: a key leaving the tree inside a branch path, and one that differs
// from a leaf root.
TEST(ProofMaps, RemovingAnAbsentKeyWritesNothing) {
  const Hash a = with_first(0x00, 0x01), b = with_first(0x00, 0x03), c = with_first(0x01);
  MemoryDatabase db;
  {
    Fork fork = db.fork();
    {
      auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "branch");
      map.put(a, Bytes{'a'});
      map.put(b, Bytes{'b'});
      auto leaf = get_proof_map<Hash, Bytes, Raw>(&fork, "leaf");
      leaf.put(a, Bytes{'a'});
    }
    // Merging here lets the second fork start with an empty patch, so whatever it holds afterwards
    // came from the removals.
    ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
  }
  Fork fork = db.fork();
  const auto branch_state = state_of(fork, "branch"), leaf_state = state_of(fork, "leaf");
  {
    auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "branch");
    map.remove(c);                  // leaves inside the root's path (a and b agree on their first 9 bits)
    // 0x05 sets bits 8 and 10, so this key follows the root's nine bits, turns left at bit 9
    // towards `a` and parts from that leaf at bit 10. The removal has to compare the whole leaf
    // path; taking the turn alone as a match would delete `a`.
    map.remove(with_first(0x00, 0x05));  // agrees with the root's path, then leaves below it
    auto leaf = get_proof_map<Hash, Bytes, Raw>(&fork, "leaf");
    leaf.remove(b);
  }
  fork.flush();
  for (const char* name : {"branch", "leaf"}) {
    const ResolvedAddress address = address_of(fork, name);
    EXPECT_TRUE(fork.patch().changes().at(address).data.empty()) << name;
  }
  EXPECT_EQ(state_of(fork, "branch"), branch_state);
  EXPECT_EQ(state_of(fork, "leaf"), leaf_state);
}

// Three entries where A and B hang below an inner branch beside C: removing A
// deletes A's rows and the inner branch, points the root at B's leaf, and
// leaves B's leaf row alone.
TEST(ProofMaps, SubtreeMovingUpKeepsItsRows) {
  const Hash a = with_first(0x00, 0x01), b = with_first(0x00, 0x03), c = with_first(0x01);
  MemoryDatabase db;
  {
    Fork fork = db.fork();
    {
      auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "three");
      map.put(a, Bytes{'a'});
      map.put(b, Bytes{'b'});
      map.put(c, Bytes{'c'});
    }
    ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
  }
  Fork fork = db.fork();
  { get_proof_map<Hash, Bytes, Raw>(&fork, "three").remove(a); }
  fork.flush();
  // Both paths can be cut from `a`: the root's path is empty, and the inner branch covers bits 0
  // to 8, on which `a` and `b` agree.
  const ProofPath root = ProofPath::leaf(a.as_slice()).prefix(0);
  const ProofPath inner = ProofPath::leaf(a.as_slice()).prefix(9);
  BranchNode expected_root = BranchNode::empty();
  expected_root.set_child(ChildKind::Left, ProofPath::leaf(b.as_slice()), HashTag::hash_leaf(Bytes{'b'}));
  expected_root.set_child(ChildKind::Right, ProofPath::leaf(c.as_slice()), HashTag::hash_leaf(Bytes{'c'}));
  // An empty optional stands for a deleted row. The patch holds changed rows only, so the leaf and
  // value rows of `b` and `c` must not appear at all.
  std::map<std::string, std::optional<std::string>> written;
  for (const auto& [key, value] : fork.patch().changes().at(address_of(fork, "three")).data) {
    written.emplace(text_of(key), value ? std::optional<std::string>(text_of(*value)) : std::nullopt);
  }
  const std::map<std::string, std::optional<std::string>> expected{
      {branch_row(root), text_of(expected_root.bytes())},
      {branch_row(inner), std::nullopt},
      {leaf_row(a), std::nullopt},
      {value_row(a), std::nullopt},
  };
  EXPECT_EQ(written, expected);
}

// `Hash` keys have the same paths, so the same rows, in both key modes.
TEST(ProofMaps, HashKeysGiveTheSameRowsInBothModes) {
  std::mt19937 rng(17);
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    auto hashed = get_proof_map<Hash, Bytes>(&fork, "hashed");
    auto raw = get_proof_map<Hash, Bytes, Raw>(&fork, "raw");
    for (const Hash& key : clustered_keys(rng, 40)) {
      hashed.put(key, Bytes{key.as_slice()[0]});
      raw.put(key, Bytes{key.as_slice()[0]});
    }
    EXPECT_EQ(hashed.object_hash(), raw.object_hash());
  }
  EXPECT_EQ(dump<void>(fork, "hashed"), dump<void>(fork, "raw"));
  EXPECT_EQ(state_of(fork, "hashed"), state_of(fork, "raw"));
}

// A stored state that is not a path stops the opening; a branch row of the
// wrong size stops the read that reaches it.
TEST(ProofMaps, DamagedStateAndBranchRowsStop) {
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    View<Fork*> pool(&fork, pool_address());
    // Writes the metadata straight into the pool, past the map, with a state of 33 bytes where a
    // path's key form has 34.
    pool.put_bytes(IndexAddress("bad-state").fully_qualified_name(),
                   encode_metadata(IndexMetadata<Bytes>{90, IndexType::ProofMap, Bytes(33, 0)}));
  }
  EXPECT_THROW_MSG((get_proof_map<Hash, Bytes, Raw>(&fork, "bad-state")), tarvel::Panic,
                   "Error while reading state for index with type ProofMap: Invalid `ProofPath` size. This can be "
                   "caused by database corruption");
  const Hash a = with_first(0x00), b = with_first(0x01);
  {
    auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "bad-branch");
    map.put(a, Bytes{1});
    map.put(b, Bytes{2});
  }
  {
    auto opened = get_or_create(&fork, IndexAddress("bad-branch"), IndexType::ProofMap);
    // Replaces the root branch's row, the path of end 0, with 131 bytes, one short of a node. The
    // state stays intact, so opening the map still succeeds.
    opened->view.put_bytes(key_bytes(ProofPath::leaf(a.as_slice()).prefix(0)), Bytes(131, 0));
  }
  auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "bad-branch");
  // `get` answers from the value row without needing the root node, whereas the hash and the proof
  // have to decode that node and stop.
  EXPECT_EQ(map.get(a), Bytes{1});
  EXPECT_THROW_MSG(map.object_hash(), tarvel::Panic, "Error while deserializing value: Wrong buffer size");
  EXPECT_THROW_MSG(map.get_proof(a), tarvel::Panic, "Error while deserializing value: Wrong buffer size");
}

// Rebuilds a map's object hash from the proof's items and its present entry.
Hash rebuild(std::vector<MapProofEntry> items) {
  // One path comes before another when it has the left bit at the first place where they differ.
  // The result is false if one is a prefix of the other, so the check below also shows that the
  // items stand for separate subtrees.
  auto before = [](const ProofPath& x, const ProofPath& y) {
    const std::uint16_t n = x.common_prefix_len(y);
    return n < std::min(x.len(), y.len()) && x.bit(n) == ChildKind::Left;
  };
  for (std::size_t i = 1; i < items.size(); ++i) EXPECT_TRUE(before(items[i - 1].path, items[i].path)) << i;
  if (items.empty()) return empty_map_hash();
  // A lone leaf is the whole map and is hashed together with its own compressed path, since no
  // branch exists to hash it as a child.
  if (items.size() == 1 && items[0].path.is_leaf()) {
    std::array<std::uint8_t, 34> compressed{};
    items[0].path.write_compressed(compressed.data());
    return HashTag::hash_map_node(HashTag::hash_single_entry_map(compressed, items[0].hash));
  }
  // Items are in path order, so the prefix shared by the first and last is shared by the whole
  // group, and bit `n` divides it into a left and a right run. For paths starting 00, 01 and 1,
  // `n` is 0 and `split` is 2; the left pair then divides at bit 1. Each result carries its path
  // because the parent's hash includes it.
  std::function<MapProofEntry(std::span<const MapProofEntry>)> build = [&](std::span<const MapProofEntry> group) {
    if (group.size() == 1) return group[0];
    const std::uint16_t n = group.front().path.common_prefix_len(group.back().path);
    std::size_t split = 0;
    while (group[split].path.bit(n) == ChildKind::Left) ++split;
    // Neither run is empty: the first path has the left bit at `n` and the last has the right one,
    // which also ends the scan above.
    MapProofEntry left = build(group.first(split)), right = build(group.subspan(split));
    BranchNode node = BranchNode::empty();
    node.set_child(ChildKind::Left, left.path, left.hash);
    node.set_child(ChildKind::Right, right.path, right.hash);
    return MapProofEntry{group.front().path.prefix(n), node.object_hash()};
  };
  return HashTag::hash_map_node(build(items).hash);
}

template <typename Proof>
std::vector<MapProofEntry> with_entry(const Proof& proof, const ProofPath& path) {
  // A proof leaves out the leaf of the key it was asked for, as that leaf can be computed from the
  // value. It is put back here and sorted into place; for a missing key the items are complete
  // already.
  std::vector<MapProofEntry> items = proof.proof;
  if (proof.entries.at(0).value) items.push_back({path, HashTag::hash_leaf(to_bytes(*proof.entries[0].value))});
  std::sort(items.begin(), items.end(), [](const MapProofEntry& x, const MapProofEntry& y) {
    const std::uint16_t n = x.path.common_prefix_len(y.path);
    return n < std::min(x.path.len(), y.path.len()) && x.path.bit(n) == ChildKind::Left;
  });
  return items;
}

TEST(MapProofs, Cases) {
  const Hash a = with_first(0x00), b = with_first(0x01);
  MemoryDatabase db;
  Fork fork = db.fork();
  auto map = get_proof_map<Hash, Hash, Raw>(&fork, "m");
  {
    auto proof = map.get_proof(a);
    // `ordered_json` keeps fields in the order they were added, so the dumped text can be compared
    // whole.
    nlohmann::ordered_json json = proof;
    EXPECT_EQ(json.dump(), "{\"entries\":[{\"missing\":\"" + a.to_hex() + "\"}],\"proof\":[]}");
  }
  map.put(a, filled(9));
  {
    auto present = map.get_proof(a);
    EXPECT_TRUE(present.entries.at(0).value);
    EXPECT_TRUE(present.proof.empty());
    nlohmann::ordered_json json = present;
    EXPECT_EQ(json.dump(), "{\"entries\":[{\"key\":\"" + a.to_hex() + "\",\"value\":\"" + filled(9).to_hex() +
                               "\"}],\"proof\":[]}");
    // For a missing key the single leaf is the proof, showing that the one entry has another path.
    // For the present key the proof was empty, because the entry alone gives the map's hash.
    auto absent = map.get_proof(b);
    EXPECT_FALSE(absent.entries.at(0).value);
    ASSERT_EQ(absent.proof.size(), 1u);
    EXPECT_EQ(absent.proof[0].path.to_text().size(), 256u);
    EXPECT_EQ(absent.proof[0].hash, HashTag::hash_leaf(filled(9).as_bytes()));
    nlohmann::ordered_json item = absent.proof[0];
    EXPECT_EQ(item.dump(), "{\"path\":\"" + ProofPath::leaf(a.as_slice()).to_text() + "\",\"hash\":\"" +
                               absent.proof[0].hash.to_hex() + "\"}");
  }
  map.put(b, filled(8));
  auto proof_a = map.get_proof(a);
  // With two entries, the proof for one is the leaf of the other, its sibling below the root.
  ASSERT_EQ(proof_a.proof.size(), 1u);
  EXPECT_EQ(proof_a.proof[0].path, ProofPath::leaf(b.as_slice()));
  auto proof_b = map.get_proof(b);
  ASSERT_EQ(proof_b.proof.size(), 1u);
  EXPECT_EQ(proof_b.proof[0].path, ProofPath::leaf(a.as_slice()));
}

TEST(MapProofs, RecombineForPresentAndAbsentKeys) {
  std::mt19937 rng(11);
  auto random_hash = [&] {
    Bytes bytes(32);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
    return Hash::from_slice(bytes).value();
  };
  MemoryDatabase db;
  Fork fork = db.fork();
  auto map = get_proof_map<Hash, Hash, Raw>(&fork, "m");
  std::vector<Hash> keys;
  for (int i = 0; i < 64; ++i) {
    keys.push_back(random_hash());
    map.put(keys.back(), random_hash());
  }
  const Hash expected = map.object_hash();
  for (const Hash& key : keys) {
    auto proof = map.get_proof(key);
    ASSERT_TRUE(proof.entries.at(0).value);
    EXPECT_EQ(rebuild(with_entry(proof, ProofPath::leaf(key.as_slice()))), expected);
  }
  for (int i = 0; i < 64; ++i) {
    const Hash key = random_hash();
    auto proof = map.get_proof(key);
    ASSERT_FALSE(proof.entries.at(0).value);
    // The items go in without sorting, so this also checks that `get_proof` returns them in path
    // order.
    EXPECT_EQ(rebuild(proof.proof), expected);
  }
}

// The number of proof items for `key` in a map holding `paths`, found by
// walking the set itself rather than the stored tree: one sibling per branch
// passed, plus the subtree the key leaves from when it is missing (the root's
// two children when it leaves inside the root's own path).
std::size_t expected_items(const std::vector<ProofPath>& paths, const ProofPath& key, bool at_root = true) {
  if (paths.size() == 1) return paths[0] == key ? 0 : 1;
  // `paths` must be non-empty and free of duplicates; two equal paths would leave `n` at 256, past
  // the last bit. For the paths of 0x00 and 0x02, `n` is 1: key 0x00 goes left and counts 1 + 0,
  // while key 0x01 parts at bit 0, inside the shared prefix, and counts 2.
  std::uint16_t n = 256;
  for (const ProofPath& path : paths) n = std::min(n, paths[0].common_prefix_len(path));
  if (key.common_prefix_len(paths[0]) < n) return at_root ? 2 : 1;
  // The set divides at bit `n`, so each side has at least one path and the recursion gets a
  // smaller set that is never empty.
  std::vector<ProofPath> side;
  for (const ProofPath& path : paths) {
    if (path.bit(n) == key.bit(n)) side.push_back(path);
  }
  return 1 + expected_items(side, key, false);
}

TEST(MapProofs, ItemCountsFollowTheWalk) {
  std::mt19937 rng(29);
  for (bool clustered : {false, true}) {
    std::vector<Hash> keys;
    if (clustered) {
      keys = clustered_keys(rng, 50);
    } else {
      for (int i = 0; i < 50; ++i) {
        Bytes bytes(32);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
        keys.push_back(Hash::from_slice(bytes).value());
      }
    }
    MemoryDatabase db;
    Fork fork = db.fork();
    auto map = get_proof_map<Hash, Bytes, Raw>(&fork, "m");
    std::vector<ProofPath> paths;
    for (std::size_t i = 0; i < keys.size(); i += 2) {
      // Every second key is stored and the ones between are asked for as well, mostly as missing
      // keys. Clustered keys can repeat, so the check has to come before the put to keep `paths`
      // free of duplicates.
      if (!map.contains(keys[i])) paths.push_back(ProofPath::leaf(keys[i].as_slice()));
      map.put(keys[i], Bytes{1});
    }
    const Hash expected = map.object_hash();
    for (const Hash& key : keys) {
      auto proof = map.get_proof(key);
      const ProofPath path = ProofPath::leaf(key.as_slice());
      EXPECT_EQ(proof.proof.size(), expected_items(paths, path)) << key.to_hex();
      EXPECT_EQ(rebuild(with_entry(proof, path)), expected) << key.to_hex();
    }
  }
}

TEST(MapProofs, KeyLeavingInsideTheRootPathIsMissing) {
  MemoryDatabase db;
  Fork fork = db.fork();
  auto map = get_proof_map<Hash, Hash, Raw>(&fork, "m");
  // 0x00 and 0x02 share bit 0 and part at bit 1, so the root's path is one clear bit. The keys
  // below have bit 0 set and leave before reaching a child, so the proof must show both of the
  // root's children.
  const Hash a = with_first(0x00), b = with_first(0x02);
  map.put(a, filled(0xA));
  map.put(b, filled(0xB));
  std::vector<Hash> absent{with_first(0x01), with_first(0x03), with_first(0x01, 0xFF)};
  for (const Hash& key : absent) {
    auto proof = map.get_proof(key);
    ASSERT_FALSE(proof.entries.at(0).value);
    EXPECT_EQ(proof.proof.size(), 2u);
    EXPECT_EQ(rebuild(proof.proof), map.object_hash());
  }
}

TEST(MapProofs, LeafWithoutValueRowStops) {
  MemoryDatabase db;
  Fork fork = db.fork();
  const Hash a = with_first(0x00);
  {
    auto map = get_proof_map<Hash, Hash, Raw>(&fork, "m");
    map.put(a, filled(1));
  }
  {
    auto opened = get_or_create(&fork, IndexAddress("m"), IndexType::ProofMap);
    // Takes away the value row, tag 2 and key, beneath the map while the leaf stays in the tree.
    // The proof must stop, since reporting the key as missing would contradict that leaf.
    Bytes value_row{2};
    value_row.insert(value_row.end(), a.as_slice().begin(), a.as_slice().end());
    opened->view.remove_bytes(value_row);
  }
  auto map = get_proof_map<Hash, Hash, Raw>(&fork, "m");
  EXPECT_THROW_MSG(map.get_proof(a), tarvel::Panic, "Value for the given key is absent");
}

// A block opens a map once per transaction: each object takes over the upper
// nodes the previous one read through the same fork. What happens between
// two objects must show in the next one: a flush keeps every row, a rollback
// drops the unflushed ones, another object's clearing drops them all (a write
// through another view: DamagedStateAndBranchRowsStop). The map's hash and
// proofs always match a map built from scratch with the entries that remain.
TEST(ProofMaps, ObjectsOneAfterAnotherInAForkSeeWhatHappenedBetween) {
  using Entries = std::map<std::uint64_t, std::uint64_t>;
  struct Case {
    const char* name;
    std::function<void(Fork&, Entries& expected, const Entries& flushed)> between;
  };
  // Each step changes the fork and brings `expected` to what must remain. `flushed` matters to the
  // rollback alone, which returns to the last flush of the round.
  const std::vector<Case> cases = {
      {"flush", [](Fork& fork, Entries&, const Entries&) { fork.flush(); }},
      {"rollback",
       [](Fork& fork, Entries& expected, const Entries& flushed) {
         fork.rollback();
         expected = flushed;
       }},
      {"another object clears the map",
       [](Fork& fork, Entries& expected, const Entries&) {
         get_proof_map<std::uint64_t, std::uint64_t>(&fork, "m").clear();
         expected.clear();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDatabase db;
    Fork fork = db.fork();
    Entries expected;
    std::mt19937_64 rng(7);
    // Enough entries that the upper levels are shared by every put.
    for (int round = 0; round < 6; ++round) {
      Entries flushed = expected;
      for (int i = 0; i < 200; ++i) {
        {
          auto map = get_proof_map<std::uint64_t, std::uint64_t>(&fork, "m");
          const std::uint64_t key = rng() % 5000, value = rng();
          map.put(key, value);
          expected[key] = value;
        }
        // Flushed now and then, but not after the last put of the round.
        if (i % 50 == 30) {
          // Counting from zero, flushes follow puts 30, 80, 130 and 180, so puts 181 to 199 are
          // still pending when `between` runs and a rollback has something to drop.
          fork.flush();
          flushed = expected;
        }
      }
      c.between(fork, expected, flushed);

      MemoryDatabase fresh;
      Fork reference = fresh.fork();
      auto built = get_proof_map<std::uint64_t, std::uint64_t>(&reference, "m");
      for (const auto& [key, value] : expected) built.put(key, value);
      auto map = get_proof_map<std::uint64_t, std::uint64_t>(&fork, "m");
      ASSERT_EQ(map.object_hash(), built.object_hash()) << "round " << round;
      // Asks for key 1, whether held or not, and for the smallest key held; after a clearing both
      // are missing. Equal proofs show that the nodes along the way are right, not just the root
      // hash.
      for (const std::uint64_t key : {std::uint64_t{1}, expected.empty() ? 2 : expected.begin()->first}) {
        const auto proof = map.get_proof(key);
        const auto want = built.get_proof(key);
        ASSERT_EQ(proof.proof, want.proof) << "round " << round << ", key " << key;
      }
    }
  }
}

}  // namespace
}  // namespace tarvel_merkledb
