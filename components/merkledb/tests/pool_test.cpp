/*
 * Checks how opening an index registers it in the index pool, which maps a fully qualified name to
 * a metadata record and keeps a count row from which new identifiers follow. The tests open
 * indexes with get_or_create, then read the pool back through views, the fork's patch or a
 * snapshot. The migration tests write records directly and run IndexesPool on them. The last two
 * tests use RocksDB to check identifiers across forks, merges and a reopened database. Handles are
 * kept in small blocks because an index cannot be opened while an IndexesPool holds the pool.
 */
#include <gtest/gtest.h>

#include <thread>

#include "rocksdb_inspector.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/views/pool.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;
using tarvel_merkledb_testing::MemoryDatabase;
using Tag = AccessErrorKind::Tag;

// Gives the key under which the pool stores the record of an address. A plain string also works as
// the argument, since it converts to an IndexAddress.
Bytes fqn(const IndexAddress& address) { return address.fully_qualified_name(); }

std::optional<IndexMetadata<Bytes>> record_in(const Snapshot& snapshot, const IndexAddress& address) {
  View<const Snapshot*> pool(&snapshot, pool_address());
  // The temporary key lives until the end of the full expression, so the span stays valid during
  // the read. The result is empty when the address has no record.
  return pool.get<IndexMetadata<Bytes>>(ByteSpan(fqn(address)));
}
std::optional<std::uint64_t> count_in(const Snapshot& snapshot) {
  View<const Snapshot*> pool(&snapshot, pool_address());
  // Unit{} stands for the empty key, the same row that other tests read as Bytes{}. The result is
  // empty when no count has been written.
  return pool.get<std::uint64_t>(Unit{});
}

// Opening on an empty pool: runs on the in-memory database, whose pool is
// empty until the first merge.
TEST(OpeningIndexes, RegistrationThroughAFork) {
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    // The first index in an empty pool gets identifier 1, and the view's resolved address pairs
    // the name with that identifier.
    auto opened = get_or_create(&fork, IndexAddress("a"), IndexType::Map);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->metadata, (IndexMetadata<Bytes>{1, IndexType::Map, std::nullopt}));
    EXPECT_FALSE(opened->is_phantom);
    EXPECT_EQ(opened->view.address(), ResolvedAddress("a", 1));
  }
  {
    View<ReadonlyFork> view(fork.readonly(), pool_address());
    // The count is stored under the empty key as eight little-endian bytes, so 1 is a leading 1
    // followed by seven zeros.
    EXPECT_EQ(view.get_bytes(Bytes{}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(view.get<IndexMetadata<Bytes>>(ByteSpan(fqn("a")))->identifier, 1u);
  }
  {
    // A second opening must find the existing record instead of taking a new identifier; the count
    // read below therefore stays at 1.
    auto again = get_or_create(&fork, IndexAddress("a"), IndexType::Map);
    EXPECT_EQ(again->metadata.identifier, 1u);
  }
  {
    View<ReadonlyFork> view(fork.readonly(), pool_address());
    EXPECT_EQ(view.get<std::uint64_t>(Unit{}), 1u);
  }
  // A read-only wrapper sees the unflushed registration.
  {
    auto seen = get_or_create(fork.readonly(), IndexAddress("a"), IndexType::Map);
    EXPECT_FALSE(seen->is_phantom);
    EXPECT_EQ(seen->metadata.identifier, 1u);
  }
  // Moves the pending changes into the patch, which is what the next line inspects.
  fork.flush();
  EXPECT_EQ(fork.patch().get(pool_address(), Bytes{}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
}

// An index that does not exist, opened through read-only access, comes back as a phantom. It shows
// the identifier that would come next, count + 1, but neither writes a record nor reserves the
// number.
TEST(OpeningIndexes, PhantomThroughReadOnlyAccesses) {
  MemoryDatabase db;
  Fork fork = db.fork();
  { get_or_create(&fork, IndexAddress("a"), IndexType::Map); }
  Patch patch = std::move(fork).into_patch();
  const std::uint64_t count = count_in(patch).value();  // "a" and the default aggregator
  // Starts a new fork on top of the finished patch, so the records are already there and any new
  // pool row would come from the openings below.
  Fork reader(std::move(patch));
  // Nothing has been merged into the database, so this snapshot has an empty pool and its phantom
  // gets identifier 1 instead of count + 1.
  auto snapshot = db.snapshot();
  auto check = [&](auto&& opened, const std::string& label) {
    ASSERT_TRUE(opened.has_value()) << label;
    EXPECT_TRUE(opened->is_phantom) << label;
    EXPECT_TRUE(opened->view.is_phantom()) << label;
    EXPECT_EQ(opened->metadata, (IndexMetadata<Bytes>{count + 1, IndexType::List, std::nullopt})) << label;
  };
  check(get_or_create(reader.readonly(), IndexAddress("b"), IndexType::List), "read-only fork");
  check(get_or_create(static_cast<const Snapshot*>(&reader.patch()), IndexAddress("b"), IndexType::List), "patch");
  {
    auto empty = get_or_create(static_cast<const Snapshot*>(snapshot.get()), IndexAddress("b"), IndexType::List);
    EXPECT_TRUE(empty->is_phantom);
    EXPECT_EQ(empty->metadata.identifier, 1u);
  }
  // After a flush a stray write would be visible in the patch. Neither a record for "b" nor a
  // raised count may appear.
  reader.flush();
  EXPECT_FALSE(reader.patch().get(pool_address(), fqn("b")).has_value());
  EXPECT_EQ(count_in(reader.patch()), count);
  { EXPECT_EQ(get_or_create(&reader, IndexAddress("b"), IndexType::List)->metadata.identifier, count + 1); }
}

// A refused opening must report its reason and address and leave the pool as it was.
TEST(OpeningIndexes, Refusals) {
  MemoryDatabase db;
  Fork fork = db.fork();
  { get_or_create(&fork, IndexAddress("a"), IndexType::Map); }
  fork.flush();
  struct Case {
    IndexAddress address;
    IndexType type;
    Tag tag;
    std::string text;
  };
  // "bad name" is requested as a tombstone too, yet the error is about its characters, so the name
  // is checked before the tombstone's location.
  const Case cases[] = {
      {IndexAddress("a"), IndexType::List, Tag::WrongIndexType, "Wrong index type: expected List, but got Map"},
      {IndexAddress("free"), IndexType::Tombstone, Tag::InvalidTombstone,
       "Invalid tombstone location. Tombstones can only be created in migrations"},
      {IndexAddress("bad name"), IndexType::Tombstone, Tag::InvalidCharsInName,
       "Invalid characters used in name (bad name). Use a-zA-Z0-9 and _-."},
      {IndexAddress("__INDEXES_POOL__"), IndexType::Map, Tag::ReservedName, "Index name is reserved"},
  };
  for (const auto& c : cases) {
    auto opened = get_or_create(&fork, c.address, c.type);
    ASSERT_FALSE(opened.has_value()) << c.text;
    EXPECT_EQ(opened.error().kind.tag, c.tag);
    EXPECT_EQ(opened.error().kind.message(), c.text);
    EXPECT_EQ(opened.error().addr, c.address);
  }
  fork.flush();
  const ViewChanges& pool = fork.patch().changes().at(pool_address());
  // Two rows mean that none of the refusals added a record.
  EXPECT_EQ(pool.data.size(), 2u) << "only the count and the record of a";
  EXPECT_EQ(get_or_create(&fork, IndexAddress("a"), IndexType::Map)->metadata.identifier, 1u);
}

// Proof indexes outside a group are entered for aggregation, under a namespace that depends on
// whether the address is in a migration. The third IndexAddress argument marks the migrated ones.
TEST(OpeningIndexes, AggregationNamespaces) {
  MemoryDatabase db;
  Fork fork = db.fork();
  { get_or_create(&fork, IndexAddress("ns.x"), IndexType::ProofMap); }
  { get_or_create(&fork, IndexAddress("ns.x", std::nullopt, true), IndexType::ProofMap); }
  { get_or_create(&fork, IndexAddress("list", Bytes{1}), IndexType::ProofList); }
  { get_or_create(&fork, IndexAddress("list", Bytes{2}), IndexType::ProofList); }
  { get_or_create(&fork, IndexAddress("plain"), IndexType::Map); }
  { get_or_create(&fork, IndexAddress("ns.gone", std::nullopt, true), IndexType::Tombstone); }
  fork.flush();
  const auto& aggregated = fork.patch().changed_aggregated;
  // Only the two "ns.x" proof maps count. The members of "list" belong to a group, "plain" is not
  // a proof type, and the tombstone holds no data to aggregate.
  EXPECT_EQ(aggregated.size(), 2u);
  EXPECT_EQ(aggregated.at(ResolvedAddress("ns.x", 1)), "");
  // Identifiers follow the order of opening, so the migrated "ns.x" is 2, and it is filed under
  // its migration namespace "ns".
  EXPECT_EQ(aggregated.at(ResolvedAddress("ns.x", 2)), "ns");
  // The group members were opened third and fourth; they have changes of their own even though
  // they are not aggregated.
  EXPECT_TRUE(fork.patch().changes().contains(ResolvedAddress("list", 3)));
  EXPECT_TRUE(fork.patch().changes().contains(ResolvedAddress("list", 4)));
  View<ReadonlyFork> pool(fork.readonly(), pool_address());
  EXPECT_EQ(pool.get<IndexMetadata<Bytes>>(ByteSpan(fqn(IndexAddress("ns.gone", std::nullopt, true))))->index_type,
            IndexType::Tombstone);
}

// Writes records straight into a fork's pool.
void put_record(Fork& fork, const IndexAddress& address, std::uint64_t id, IndexType type,
                std::optional<Bytes> state = std::nullopt) {
  // Bypasses get_or_create, so a test can choose any identifier, type and state. The count row is
  // not touched and has to be set separately where it matters. The view ends with the call, which
  // releases the pool again.
  View<Fork*> pool(&fork, pool_address());
  pool.put_bytes(fqn(address), encode_metadata(IndexMetadata<Bytes>{id, type, std::move(state)}));
}

// Flushing a migration moves each migrated record over its plain name. The result lists the
// replaced index together with a flag.
TEST(IndexesPoolTest, FlushMigrationCases) {
  struct Case {
    std::string label;
    IndexType old_type;
    std::optional<Bytes> old_key;
    IndexType new_type;
    // True in the cases where an aggregated index gives way to one that is not aggregated. A group
    // member was not aggregated before, so replacing it gives false.
    bool flag;
  };
  const Case cases[] = {
      {"proof map over proof map", IndexType::ProofMap, std::nullopt, IndexType::ProofMap, false},
      {"map over proof map", IndexType::ProofMap, std::nullopt, IndexType::Map, true},
      {"tombstone over proof map", IndexType::ProofMap, std::nullopt, IndexType::Tombstone, true},
      {"group member", IndexType::ProofMap, Bytes{1}, IndexType::Map, false},
  };
  for (const auto& c : cases) {
    MemoryDatabase db;
    Fork fork = db.fork();
    put_record(fork, IndexAddress("ns.x", c.old_key), 3, c.old_type);
    put_record(fork, migrated("ns.x", c.old_key), 7, c.new_type, Bytes(34, 1));
    // Near misses for the prefix "ns.": these names begin with the same letters but lie outside
    // the namespace, so the flush must leave them in place.
    put_record(fork, migrated("ns2.x"), 8, IndexType::Map);
    put_record(fork, migrated("nsx"), 9, IndexType::Map);
    put_record(fork, migrated("ns"), 10, IndexType::Map);
    {
      View<Fork*> count(&fork, pool_address());
      // Set by hand to the highest identifier used above, because put_record leaves the count
      // alone.
      count.put(Unit{}, std::uint64_t{10});
    }
    std::vector<std::pair<ResolvedAddress, bool>> result;
    {
      // The block ends this pool's hold on the fork before another IndexesPool is created below.
      IndexesPool pool(fork);
      result = pool.flush_migration("ns");
    }
    ASSERT_EQ(result.size(), 1u) << c.label;
    // The replaced index is reported under its old identifier 3, not under the 7 that takes over
    // the name.
    EXPECT_EQ(result[0].first, ResolvedAddress("ns.x", 3)) << c.label;
    EXPECT_EQ(result[0].second, c.flag) << c.label;
    IndexesPool pool(fork);
    auto moved = pool.get(fqn(IndexAddress("ns.x", c.old_key)));
    // A tombstone removes the old record and does not take its place. Any other type moves with
    // its identifier and state unchanged.
    if (c.new_type == IndexType::Tombstone) {
      EXPECT_FALSE(moved.has_value()) << c.label;
    } else {
      EXPECT_EQ(moved, (IndexMetadata<Bytes>{7, c.new_type, Bytes(34, 1)})) << c.label;
    }
    EXPECT_FALSE(pool.get(fqn(migrated("ns.x", c.old_key)))) << c.label;
    for (const char* other : {"ns2.x", "nsx", "ns"}) EXPECT_TRUE(pool.get(fqn(migrated(other)))) << other;
    // The count stays at 10 even where a record disappeared, so a freed identifier is not handed
    // out again.
    EXPECT_EQ(pool.count(), 10u);
  }
}

TEST(IndexesPoolTest, FlushWithoutCounterpart) {
  MemoryDatabase db;
  Fork fork = db.fork();
  put_record(fork, migrated("ns.y"), 4, IndexType::List);
  put_record(fork, migrated("ns.t"), 5, IndexType::Tombstone);
  IndexesPool pool(fork);
  // With no old index under either name nothing is replaced, so the result is empty. The list
  // still moves to its plain name with identifier 4, while the tombstone simply vanishes.
  EXPECT_TRUE(pool.flush_migration("ns").empty());
  EXPECT_EQ(pool.get(fqn("ns.y"))->identifier, 4u);
  EXPECT_FALSE(pool.get(fqn("ns.t")));
  EXPECT_FALSE(pool.get(fqn(migrated("ns.y"))));
  EXPECT_FALSE(pool.get(fqn(migrated("ns.t"))));
}

TEST(IndexesPoolTest, RollbackAndRemove) {
  MemoryDatabase db;
  Fork fork = db.fork();
  put_record(fork, migrated("ns.a"), 9, IndexType::Map);
  put_record(fork, migrated("ns.b", b("k")), 10, IndexType::List);
  put_record(fork, IndexAddress("ns.a"), 2, IndexType::Map);
  put_record(fork, IndexAddress("__scratchpad__", b("ns.x")), 11, IndexType::Entry);
  put_record(fork, IndexAddress("__scratchpad__", b("ns.y")), 12, IndexType::Entry);
  put_record(fork, IndexAddress("__scratchpad__", b("nsz.y")), 13, IndexType::Entry);
  put_record(fork, migrated("ns2.x"), 14, IndexType::Map);
  put_record(fork, migrated("nsx"), 15, IndexType::Map);
  put_record(fork, migrated("ns"), 16, IndexType::Map);
  IndexesPool pool(fork);
  // Rollback drops the migrated records and returns their resolved addresses. The group key "k" is
  // not part of a resolved address, so that member appears as plain "ns.b" with identifier 10.
  EXPECT_EQ(pool.rollback_migration("ns"), (std::vector<ResolvedAddress>{{"ns.a", 9}, {"ns.b", 10}}));
  EXPECT_FALSE(pool.get(fqn(migrated("ns.a"))));
  EXPECT_FALSE(pool.get(fqn(migrated("ns.b", b("k")))));
  // The record outside the migration shares the name "ns.a" but must survive.
  EXPECT_TRUE(pool.get(fqn("ns.a")));
  for (const char* other : {"ns2.x", "nsx", "ns"}) EXPECT_TRUE(pool.get(fqn(migrated(other)))) << other;
  // Here the group key acts as a prefix: "ns." matches "ns.x" and "ns.y" but not "nsz.y".
  EXPECT_EQ(pool.remove_indexes(IndexAddress("__scratchpad__", b("ns."))),
            (std::vector<ResolvedAddress>{{"__scratchpad__", 11}, {"__scratchpad__", 12}}));
  EXPECT_TRUE(pool.get(fqn(IndexAddress("__scratchpad__", b("nsz.y")))));
  EXPECT_TRUE(pool.rollback_migration("none").empty());
}

// Opening an index needs the pool, so it panics while an IndexesPool on the same fork is alive.
TEST(IndexesPoolTest, OpeningWhilePoolIsBorrowedStops) {
  MemoryDatabase db;
  Fork fork = db.fork();
  IndexesPool pool(fork);
  EXPECT_THROW(get_or_create(&fork, IndexAddress("a"), IndexType::Map), tarvel::Panic);
}

// Identifiers across forks, on RocksDB.
TEST(IdentifierAllocation, ForksMergedInAnyOrderNeverShareAnIdentifier) {
  // Runs once for each merge order, since the outcome must not depend on which patch arrives
  // first.
  for (bool reverse : {false, true}) {
    TempDir dir("ids");
    const auto& path = dir.path();
    std::uint64_t highest = 0;
    {
      auto db = RocksDB::into_shared(std::move(*RocksDB::open(path, DbOptions{})));
      const std::uint64_t before = count_in(*db->snapshot()).value_or(0);
      Fork a = db->fork();
      Fork c = db->fork();
      std::uint64_t id_a = 0, id_c = 0;
      // Each thread works on its own fork, and the opened index is a temporary that is gone before
      // the fork is turned into a patch.
      std::thread ta([&] { id_a = get_or_create(&a, IndexAddress("first"), IndexType::Map)->metadata.identifier; });
      std::thread tc([&] { id_c = get_or_create(&c, IndexAddress("second"), IndexType::Map)->metadata.identifier; });
      ta.join();
      tc.join();
      // Neither fork sees the other's unmerged records, so two identifiers taken from the stored
      // count alone would be equal.
      EXPECT_NE(id_a, id_c);
      EXPECT_GT(std::min(id_a, id_c), before);
      highest = std::max(id_a, id_c);
      Patch pa = std::move(a).into_patch(), pc = std::move(c).into_patch();
      if (reverse) std::swap(pa, pc);
      ASSERT_TRUE(db->merge(std::move(pa)).has_value());
      ASSERT_TRUE(db->merge(std::move(pc)).has_value());
      auto snapshot = db->snapshot();
      // The count must not go backwards. If the forks drew 5 and 6 and the patch with 5 is merged
      // last, the count still has to be 6.
      EXPECT_EQ(count_in(*snapshot), highest);
      EXPECT_EQ(record_in(*snapshot, IndexAddress("first"))->identifier, id_a);
      EXPECT_EQ(record_in(*snapshot, IndexAddress("second"))->identifier, id_c);
    }
    // The first handle was closed at the end of the block, which RocksDB requires before the same
    // path can be opened again. New identifiers must continue above those given out before.
    auto db = std::move(*RocksDB::open(path, DbOptions{}));
    Fork fork = db->fork();
    EXPECT_GT(get_or_create(&fork, IndexAddress("third"), IndexType::Map)->metadata.identifier, highest);
  }
}

TEST(IdentifierAllocation, OneNameInTwoForksGetsOneIdentifier) {
  for (bool reverse : {false, true}) {
    TempDir dir("same-name");
    const auto& path = dir.path();
    auto db = std::move(*RocksDB::open(path, DbOptions{}));
    Fork a = db->fork();
    Fork c = db->fork();
    std::uint64_t ids[2];
    int n = 0;
    // Both forks register "shared" without seeing each other's record, and each writes a different
    // row. The handle ends with each pass, before the forks are consumed.
    for (Fork* fork : {&a, &c}) {
      auto opened = get_or_create(fork, IndexAddress("shared"), IndexType::Map);
      ids[n] = opened->metadata.identifier;
      opened->view.put_bytes(b("row" + std::to_string(n)), b("v"));
      ++n;
    }
    // Rows are stored under name and identifier, so two different identifiers would split the rows
    // over two addresses.
    EXPECT_EQ(ids[0], ids[1]);
    Patch pa = std::move(a).into_patch(), pc = std::move(c).into_patch();
    if (reverse) std::swap(pa, pc);
    ASSERT_TRUE(db->merge(std::move(pa)).has_value());
    ASSERT_TRUE(db->merge(std::move(pc)).has_value());
    auto snapshot = db->snapshot();
    auto opened = get_or_create(static_cast<const Snapshot*>(snapshot.get()), IndexAddress("shared"), IndexType::Map);
    EXPECT_EQ(opened->metadata.identifier, ids[0]);
    // Both rows are found through a single record, whichever patch was merged last.
    EXPECT_EQ(rows_of(opened->view), (Rows{{"row0", "v"}, {"row1", "v"}}));
  }
}

}  // namespace
}  // namespace tarvel_merkledb
