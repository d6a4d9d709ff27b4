/*
 * Checks which indexes feed the database's state hash and what they contribute. Each test commits
 * writes, takes a snapshot and compares the overall hash or single entries of the default
 * aggregator, the one with the empty name. Opening and reopening are tested on RocksDB, while the
 * rules for membership and ordering run on in-memory databases.
 */
#include <gtest/gtest.h>

#include "rocksdb_inspector.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;
using tarvel_merkledb_testing::MemoryDatabase;

TEST(StateAggregation, FreshDatabase) {
  TempDir dir("state-fresh");
  const auto& path = dir.path();
  {
    auto db = std::move(*RocksDB::open(path, DbOptions{}));
    // The state hash equals that of an empty map, even though the pool already records the
    // aggregator itself.
    EXPECT_EQ(state_hash(*db), empty_map_hash());
    auto snapshot = db->snapshot();
    View<const Snapshot*> pool(snapshot.get(), pool_address());
    EXPECT_EQ(pool.get<std::uint64_t>(Unit{}), 1u);
    const IndexAddress default_aggregator(std::string(kStateAggregatorName), Bytes{});
    EXPECT_EQ(pool.get<IndexMetadata<Bytes>>(ByteSpan(default_aggregator.fully_qualified_name())),
              (IndexMetadata<Bytes>{1, IndexType::ProofMap, std::nullopt}));
  }
  // Reopening must not register the aggregator a second time or touch any other row.
  auto before = test::dump(path);
  { auto db = std::move(*RocksDB::open(path, DbOptions{})); }
  EXPECT_EQ(test::dump(path), before);
}

TEST(StateAggregation, NewProofListVector) {
  TempDir dir("state-vector");
  auto db = std::move(*RocksDB::open(dir.path(), DbOptions{}));
  // Nothing is pushed: obtaining the list through a fork is enough to enter it, with the hash of
  // an empty list.
  commit(*db, [](Fork& fork) { get_proof_list<Bytes>(&fork, "x"); });
  EXPECT_EQ(state_hash(*db).to_hex(), "9283ccedb85a528d8646c0d4894a60850bbfbe934657210daf5befc66ef221b6");
  auto snapshot = db->snapshot();
  auto aggregator = get_state_aggregator(snapshot.get(), "");
  EXPECT_EQ(aggregator.get("x"), empty_list_hash());
}

TEST(StateAggregation, WhatEntersTheAggregator) {
  MemoryDatabase db;
  commit(db, [](Fork& fork) {
    // None of these may change the state hash: the first two are plain indexes without a proof
    // structure, and the third is a proof list but belongs to a group, addressed by name and key.
    get_map<std::string, std::string>(&fork, "map").put("k", "v");
    get_list<std::string>(&fork, "list").push("v");
    get_proof_list<Hash>(&fork, IndexAddress::from_key("group", std::uint64_t{1})).push(Hash::zero());
  });
  EXPECT_EQ(state_hash(db), empty_map_hash());
  commit(db, [](Fork& fork) { get_proof_entry<std::string>(&fork, "e"); });
  auto snapshot = db.snapshot();
  auto aggregator = get_state_aggregator(snapshot.get(), "");
  // A proof entry that was created but never set still has a row, holding the zero hash.
  EXPECT_EQ(aggregator.get("e"), Hash::zero());
  EXPECT_FALSE(aggregator.contains("map"));
  EXPECT_FALSE(aggregator.contains("group"));
  commit(db, [](Fork& fork) {
    // Setting and removing within one patch must leave the same zero hash as never setting, not
    // drop the row.
    auto entry = get_proof_entry<std::string>(&fork, "e");
    entry.set("v");
    entry.remove();
  });
  auto later = db.snapshot();
  EXPECT_EQ(get_state_aggregator(later.get(), "").get("e"), Hash::zero());
}

TEST(StateAggregation, OrderAndForksDoNotMatter) {
  auto write_a = [](Fork& fork) {
    auto map = get_proof_map<std::string, std::uint64_t>(&fork, "a");
    map.put("x", 1);
    map.put("y", 2);
  };
  auto write_b = [](Fork& fork) { get_proof_list<std::uint64_t>(&fork, "b").push(7); };
  // The first two differ in the order of writes inside one patch; the third splits them into two
  // patches, b before a.
  MemoryDatabase one, two, three;
  commit(one, [&](Fork& fork) {
    write_a(fork);
    write_b(fork);
  });
  commit(two, [&](Fork& fork) {
    write_b(fork);
    write_a(fork);
  });
  commit(three, write_b);
  commit(three, write_a);
  EXPECT_EQ(state_hash(one), state_hash(two));
  EXPECT_EQ(state_hash(one), state_hash(three));
  // Guards against the equalities above holding just because nothing was aggregated.
  EXPECT_NE(state_hash(one), empty_map_hash());
  // The aggregator holds each index's hash under its name.
  auto snapshot = one.snapshot();
  const Snapshot* s = snapshot.get();
  auto aggregator = get_state_aggregator(s, "");
  EXPECT_EQ(aggregator.get("a"), (get_proof_map<std::string, std::uint64_t>(s, "a").object_hash()));
  EXPECT_EQ(aggregator.get("b"), get_proof_list<std::uint64_t>(s, "b").object_hash());
}

}  // namespace
}  // namespace tarvel_merkledb
