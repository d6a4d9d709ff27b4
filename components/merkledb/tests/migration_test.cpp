/*
 * Follows data migrations from the script that fills migrated indexes to the flush that puts them
 * in place of the live ones, or the rollback that drops them. A helper gives the script its own
 * fork and merges it on finish; a later fork then flushes or rolls back the namespace. Tests look
 * at index records, aggregators, the state hash and often raw rows, since leftovers of a replaced
 * index cannot be seen through the index itself. Later tests cover concurrent forks, identifier
 * reuse, and an abort that races with finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/migration.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "tarvel_testing/hex.h"
#include "tarvel_testing/temp_dir.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;
using tarvel_merkledb_testing::MemoryDatabase;

// The start of the pool keys of a namespace's migrated indexes; the closing dot keeps namespaces
// with longer names out of the scan.
Bytes migration_prefix_for_test(std::string_view ns) { return b("^" + std::string(ns) + "."); }

// Takes a new snapshot on each call, so it sees merged records and nothing that is still pending
// in a fork.
std::optional<IndexMetadata<Bytes>> record(const Database& db, const IndexAddress& address) {
  auto snapshot = db.snapshot();
  View<const Snapshot*> pool(snapshot.get(), pool_address());
  return pool.get<IndexMetadata<Bytes>>(ByteSpan(address.fully_qualified_name()));
}

// The empty namespace selects the default aggregator. A name that is not aggregated gives the zero
// hash, so zero here means absent.
Hash aggregated(const Database& db, std::string_view ns, const std::string& name) {
  auto snapshot = db.snapshot();
  return get_state_aggregator(snapshot.get(), ns).get(name).value_or(Hash::zero());
}

using Map = ProofMapIndex<Fork*, std::string, std::uint64_t>;

// Keeps the database behind a shared pointer, because the migration helper takes one and tests
// swap in new databases. After a swap, SetUp has to be called again to create the live index and
// refresh its identifier.
class Migrations : public ::testing::Test {
 protected:
  // A live "svc.data" with one entry.
  void SetUp() override {
    commit(*db, [](Fork& fork) { get_proof_map<std::string, std::uint64_t>(&fork, "svc.data").put("old", 1); });
    // Remembered so that tests can search the raw rows for this index after its record has moved
    // or gone.
    live_id = record(*db, IndexAddress("svc.data"))->identifier;
  }
  // Runs a migration of "svc" whose script is `script`, to its end.
  template <typename F>
  Hash migrate(F&& script) {
    // The handle has to live until finish returns, since dropping it earlier aborts the migration.
    auto [helper, handle] = MigrationHelper::with_handle(db, "svc");
    script(helper.fork());
    // Finish consumes the helper and merges its fork; the hash it returns is that of the
    // namespace's aggregator, as the empty migration shows.
    auto hash = std::move(helper).finish();
    EXPECT_TRUE(handle.is_finished());
    EXPECT_TRUE(hash.has_value()) << hash.error().message();
    return *hash;
  }

  std::shared_ptr<MemoryDatabase> db = std::make_shared<MemoryDatabase>();
  std::uint64_t live_id = 0;
};

TEST_F(Migrations, EmptyMigrationAndAbort) {
  // With no migrated index the namespace's aggregator is empty, hence the hash of an empty map.
  EXPECT_EQ(migrate([](Fork&) {}), empty_map_hash());
  const auto rows_before = db->rows("svc.data");
  const Hash state_before = state_hash(*db);
  auto [helper, handle] = MigrationHelper::with_handle(db, "svc");
  // Written to the helper's own fork, so dropping that fork is enough to lose it.
  Map::from_access(&helper.fork(), migrated("svc.data"))->put("new", 2);
  { AbortHandle dropped = std::move(handle); }
  // The handle went out of scope before this call, so finish returns an error and merges nothing.
  auto result = std::move(helper).finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Migration was aborted");
  EXPECT_FALSE(record(*db, migrated("svc.data")));
  EXPECT_EQ(state_hash(*db), state_before);
  EXPECT_EQ(db->rows("svc.data"), rows_before);
  // The dot separates a namespace from the index name, so a namespace may not contain one.
  EXPECT_THROW_MSG(MigrationHelper::with_handle(db, "a.b"), tarvel::Panic,
                   "InvalidCharsInName { name: \"a.b\", allowed_chars: \"a-zA-Z0-9 and _-\" }");
}

TEST_F(Migrations, FlushReplacesTheLiveIndex) {
  const Hash state_at_start = state_hash(*db);
  const Hash live_hash = aggregated(*db, "", "svc.data");
  const Hash hash = migrate([](Fork& fork) {
    auto map = Map::from_access(&fork, migrated("svc.data"));
    map->put("new", 2);
  });
  // The hash covers the migrated index, which is what lets it tell one migration result from
  // another.
  EXPECT_NE(hash, empty_map_hash());
  // Until the flush, only the namespace's aggregator knows the migrated index.
  EXPECT_EQ(state_hash(*db), state_at_start);
  EXPECT_EQ(aggregated(*db, "", "svc.data"), live_hash);
  // The migrated index's hash is held by the namespace's aggregator for now; the flush must move
  // this same value to the default one.
  const Hash migrated_hash = aggregated(*db, "svc", "svc.data");
  const Hash state_before = state_hash(*db);
  EXPECT_NE(migrated_hash, Hash::zero());
  commit(*db, [](Fork& fork) { flush_migration(fork, "svc"); });
  auto snapshot = db->snapshot();
  auto map = get_proof_map<std::string, std::uint64_t>(snapshot.get(), "svc.data");
  EXPECT_EQ(map.get("new"), 2u);
  // The migrated index replaces the live one as a whole; the two contents are not merged.
  EXPECT_FALSE(map.contains("old"));
  EXPECT_EQ(aggregated(*db, "", "svc.data"), migrated_hash);
  EXPECT_NE(state_hash(*db), state_before);
  EXPECT_FALSE(record(*db, migrated("svc.data")));
  // Old and new rows share one table and differ by the identifier at the front of the key. Reading
  // the map would never show rows under the old identifier, so they are looked for directly.
  for (const auto& [key, value] : db->rows("svc.data")) {
    EXPECT_FALSE(starts_with(key, ResolvedAddress::id_prefix(live_id))) << "old rows remain";
  }
  auto ns_aggregator = get_state_aggregator(snapshot.get(), "svc");
  // The flush empties the namespace's aggregator, leaving it ready for another migration.
  EXPECT_EQ(ns_aggregator.object_hash(), empty_map_hash());
}

TEST_F(Migrations, FlushCases) {
  // Both types take the live proof map out of the state hash. A tombstone also removes the record,
  // while a plain map takes over the name with a type that is not aggregated.
  struct Case {
    std::string label;
    IndexType type;
    bool live_record_remains;
    bool stays_aggregated;
  };
  const Case cases[] = {
      {"tombstone", IndexType::Tombstone, false, false},
      {"plain map", IndexType::Map, true, false},
  };
  for (const auto& c : cases) {
    SetUp();
    // Registering the type is enough; no row is needed for the flush to act on it.
    migrate([&](Fork& fork) { get_or_create(&fork, migrated("svc.data"), c.type); });
    ASSERT_NE(aggregated(*db, "", "svc.data"), Hash::zero());
    commit(*db, [](Fork& fork) { flush_migration(fork, "svc"); });
    EXPECT_EQ(record(*db, IndexAddress("svc.data")).has_value(), c.live_record_remains) << c.label;
    auto snapshot = db->snapshot();
    EXPECT_EQ(get_state_aggregator(snapshot.get(), "").contains("svc.data"),
              c.stays_aggregated)
        << c.label;
    for (const auto& [key, value] : db->rows("svc.data")) {
      // In both cases the old index's rows must go, whether or not something took its place.
      EXPECT_FALSE(starts_with(key, ResolvedAddress::id_prefix(live_id))) << c.label << ": old rows remain";
    }
    // The next round needs an untouched database; SetUp at the head of the loop fills it.
    db = std::make_shared<MemoryDatabase>();
  }
  SetUp();
  // Migrates a name with no live index, to show that the flush acts only on names that were
  // migrated.
  migrate([](Fork& fork) { Map::from_access(&fork, migrated("svc.fresh"))->put("x", 1); });
  const std::uint64_t fresh_id = record(*db, migrated("svc.fresh"))->identifier;
  commit(*db, [](Fork& fork) { flush_migration(fork, "svc"); });
  // The flush gives the live name the migrated index's identifier, so its rows stay where they are
  // and need no copying.
  EXPECT_EQ(record(*db, IndexAddress("svc.fresh"))->identifier, fresh_id);
  EXPECT_EQ(record(*db, IndexAddress("svc.data"))->identifier, live_id);
  // Nothing was cleared: both indexes keep their rows.
  auto snapshot = db->snapshot();
  const Snapshot* s = snapshot.get();
  EXPECT_EQ((get_proof_map<std::string, std::uint64_t>(s, "svc.data").get("old")), 1u);
  EXPECT_EQ((get_proof_map<std::string, std::uint64_t>(s, "svc.fresh").get("x")), 1u);
}

// The raw rows in which two databases differ, as "table: key" texts.
std::vector<std::string> differing_rows(const MemoryDatabase& one, const MemoryDatabase& two) {
  // Table names are collected from both databases, so a table that exists in one alone is compared
  // too.
  std::set<std::string> tables;
  for (const auto* db : {&one, &two}) {
    for (auto& name : db->table_names()) tables.insert(std::move(name));
  }
  std::vector<std::string> out;
  for (const auto& table : tables) {
    const auto rows_one = one.rows(table), rows_two = two.rows(table);
    // The same union for keys; a row missing on one side counts as a difference.
    std::set<Bytes, BytesLess> keys;
    for (const auto* rows : {&rows_one, &rows_two}) {
      for (const auto& [key, value] : *rows) keys.insert(key);
    }
    for (const auto& key : keys) {
      auto a = rows_one.find(key), b = rows_two.find(key);
      const bool in_one = a != rows_one.end(), in_two = b != rows_two.end();
      // Presence is compared first, so the values are looked at only when both iterators point to
      // a row.
      if (in_one != in_two || (in_one && a->second != b->second)) {
        out.push_back(table + ": " + tarvel_testing::to_hex(key));
      }
    }
  }
  return out;
}

// A migration flush is undone whole by `Fork::rollback`, together with every
// change the fork made since its last flush; what was flushed before stays,
// and the migration can still be made final afterwards.
TEST_F(Migrations, RollbackUndoesAMigrationFlush) {
  // The cases differ in what the fork holds when the migration flush starts, since a rollback goes
  // back to the fork's last flush and not to its beginning.
  struct Case {
    std::string label;
    std::function<void(Fork&)> before;  // the fork's own work before the migration flush
  };
  // Touches the very index that the migration flush will replace; the other helper writes to an
  // unrelated one.
  auto write_live = [](Fork& fork) { get_proof_map<std::string, std::uint64_t>(&fork, "svc.data").put("c", 3); };
  auto write_other = [](Fork& fork) { get_proof_list<std::uint64_t>(&fork, "other.list").push(1); };
  const Case cases[] = {
      {"nothing", [](Fork&) {}},
      {"an unflushed write", write_live},
      {"a flushed write", [&](Fork& fork) {
         write_other(fork);
         fork.flush();
       }},
      {"a flushed write, then an unflushed one", [&](Fork& fork) {
         write_other(fork);
         fork.flush();
         write_live(fork);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The same database twice: one block's fork flushes the migration and
    // rolls back, the other's only keeps what was flushed before.
    std::shared_ptr<MemoryDatabase> dbs[2];
    // Both databases are built by the same steps, so their identifiers match and raw rows can be
    // compared. SetUp fills the member, which is then handed to the array.
    for (auto& each : dbs) {
      db = std::make_shared<MemoryDatabase>();
      SetUp();
      commit(*db, [](Fork& fork) { get_proof_map<std::string, std::uint64_t>(&fork, "svc.data").put("b", 2); });
      migrate([](Fork& fork) { Map::from_access(&fork, migrated("svc.data"))->put("new", 4); });
      each = db;
    }
    // The order matters: own work, migration flush, rollback. What is still in the fork afterwards
    // is merged by commit.
    commit(*dbs[0], [&](Fork& fork) {
      c.before(fork);
      flush_migration(fork, "svc");
      fork.rollback();
    });
    // Leaves out only the migration flush, so any differing row comes from a flush that was not
    // fully undone.
    commit(*dbs[1], [&](Fork& fork) {
      c.before(fork);
      fork.rollback();
    });
    EXPECT_EQ(differing_rows(*dbs[0], *dbs[1]), std::vector<std::string>{});
    auto snapshot = dbs[0]->snapshot();
    auto live = get_proof_map<std::string, std::uint64_t>(static_cast<const Snapshot*>(snapshot.get()), "svc.data");
    EXPECT_EQ(live.get("old"), 1u);
    // Reading one key touches only part of the index, so its hash is asked for as well.
    EXPECT_NO_THROW(live.object_hash());
    // The rollback also brought the migrated record back to its own name, so this second flush
    // finds it and completes.
    commit(*dbs[0], [](Fork& fork) { flush_migration(fork, "svc"); });
    auto later = dbs[0]->snapshot();
    auto final_map = get_proof_map<std::string, std::uint64_t>(static_cast<const Snapshot*>(later.get()), "svc.data");
    EXPECT_EQ(final_map.get("new"), 4u);
    EXPECT_FALSE(final_map.contains("old"));
    EXPECT_EQ(aggregated(*dbs[0], "", "svc.data"), final_map.object_hash());
  }
}

// Where the fork's own flushes fall around a migration flush changes nothing
// in the database: the fork's earlier writes to migrated and replaced
// indexes and its later writes to the migrated index give the same rows,
// aggregators and state hash.
TEST_F(Migrations, FlushesAroundAMigrationFlushChangeNothing) {
  // Covers the three kinds of index a flush meets: a migrated one merged earlier, a migrated one
  // new in this fork, and the live one about to be replaced.
  auto before = [](Fork& fork) {
    Map::from_access(&fork, migrated("svc.data"))->put("more", 5);
    Map::from_access(&fork, migrated("svc.extra"))->put("x", 6);
    get_proof_map<std::string, std::uint64_t>(&fork, "svc.data").put("c", 3);
  };
  // Uses the live name, which by now resolves to the migrated index, so this write must reach the
  // new data.
  auto after = [](Fork& fork) { get_proof_map<std::string, std::uint64_t>(&fork, "svc.data").put("later", 7); };
  enum class Flush { Never, Before, After, Both };
  std::shared_ptr<MemoryDatabase> dbs[4];
  // Each variant runs the same steps on a new database and is stored under its enum value, which
  // puts the variant without fork flushes at index 0 as the baseline.
  for (Flush where : {Flush::Never, Flush::Before, Flush::After, Flush::Both}) {
    db = std::make_shared<MemoryDatabase>();
    SetUp();
    migrate([](Fork& fork) { Map::from_access(&fork, migrated("svc.data"))->put("new", 4); });
    commit(*db, [&](Fork& fork) {
      before(fork);
      if (where == Flush::Before || where == Flush::Both) fork.flush();
      flush_migration(fork, "svc");
      if (where == Flush::After || where == Flush::Both) fork.flush();
      after(fork);
    });
    dbs[static_cast<int>(where)] = db;
  }
  for (int i = 1; i < 4; ++i) EXPECT_EQ(differing_rows(*dbs[0], *dbs[i]), std::vector<std::string>{}) << i;
  auto snapshot = dbs[0]->snapshot();
  const Snapshot* s = snapshot.get();
  auto live = get_proof_map<std::string, std::uint64_t>(s, "svc.data");
  EXPECT_EQ(live.get("new"), 4u);
  EXPECT_EQ(live.get("more"), 5u);
  EXPECT_EQ(live.get("later"), 7u);
  // This key went to the replaced index, so it disappears even when the fork flushed it before the
  // migration flush.
  EXPECT_FALSE(live.contains("c"));
  EXPECT_FALSE(live.contains("old"));
  auto aggregator = get_state_aggregator(s, "");
  // The aggregated hash includes the write made after the migration flush, so it cannot have been
  // copied from the time of the flush.
  EXPECT_EQ(aggregator.get("svc.data"), live.object_hash());
  EXPECT_EQ(aggregator.get("svc.extra"), (get_proof_map<std::string, std::uint64_t>(s, "svc.extra").object_hash()));
  EXPECT_EQ(get_state_aggregator(s, "svc").object_hash(), empty_map_hash());
}

// A tombstone flush followed in the same fork by a new merkelised index of
// that name: the new index is in the state hash, exactly as when the flush
// and the new index are merged by two forks one after the other.
TEST_F(Migrations, IndexCreatedAfterATombstoneFlushIsAggregated) {
  struct Case {
    std::string label;
    std::function<void(Fork&)> create;
  };
  const Case cases[] = {
      {"proof map", [](Fork& fork) { get_proof_map<std::string, std::uint64_t>(&fork, "svc.data").put("k", 5); }},
      {"empty proof map", [](Fork& fork) { get_proof_map<std::string, std::uint64_t>(&fork, "svc.data"); }},
      {"proof list", [](Fork& fork) { get_proof_list<std::uint64_t>(&fork, "svc.data").push(5); }},
      {"proof entry", [](Fork& fork) { get_proof_entry<std::uint64_t>(&fork, "svc.data").set(5); }},
  };
  for (const auto& c : cases) {
    // Indexed by same_fork: 0 for two forks, 1 for one.
    Hash states[2];
    for (bool same_fork : {false, true}) {
      db = std::make_shared<MemoryDatabase>();
      SetUp();
      // A migrated tombstone asks the flush to delete the live index and to take it out of the
      // aggregator.
      migrate([](Fork& fork) { get_or_create(&fork, migrated("svc.data"), IndexType::Tombstone); });
      if (same_fork) {
        commit(*db, [&](Fork& fork) {
          // The removal and the new index are pending in the same fork under one name; the later
          // creation has to win.
          flush_migration(fork, "svc");
          c.create(fork);
        });
      } else {
        // Here the tombstone is merged first, so the second fork starts from a database in which
        // the name is free.
        commit(*db, [](Fork& fork) { flush_migration(fork, "svc"); });
        commit(*db, c.create);
      }
      auto snapshot = db->snapshot();
      // The index type varies by case, so the hash is read by name and identifier and not through
      // a typed index. Comparing with it also covers the empty proof map, which has an object hash
      // but no entries.
      const ResolvedAddress address("svc.data", record(*db, IndexAddress("svc.data"))->identifier);
      EXPECT_EQ(get_state_aggregator(snapshot.get(), "").get("svc.data"),
                get_object_hash(*snapshot, address, false))
          << c.label << (same_fork ? ", same fork" : ", two forks");
      states[same_fork] = state_hash(*db);
    }
    EXPECT_EQ(states[true], states[false]) << c.label;
  }
}

// A namespace without migrated indexes: flushing or rolling it back moves or
// removes no index record, leaves its aggregator registered and empty, and
// removes its scratchpad.
TEST_F(Migrations, NamespaceWithoutMigratedIndexes) {
  // Both endings are tested alike, as with nothing migrated they must have the same effect.
  for (bool flush : {true, false}) {
    SetUp();
    const IndexAddress scratch =
        IndexAddress("__scratchpad__", Scratchpad::group_address("svc").id_in_group()).append_key(std::string_view("t"));
    commit(*db, [&](Fork& fork) {
      // Creates a record and a row for the scratchpad, giving the flush or rollback something that
      // it has to remove.
      get_or_create_unchecked(&fork, scratch, IndexType::Map)->view.put(std::string("k"), std::string("v"));
    });
    const Hash state_before = state_hash(*db);
    // Leaves out the rows that may change, namely the count, the scratchpad's record and the
    // aggregator's record, so all that remains must be equal before and after.
    auto pool_rows = [&] {
      auto rows = db->rows(std::string(kIndexesPoolName));
      rows.erase(Bytes{});  // the count
      rows.erase(scratch.fully_qualified_name());
      const Bytes aggregator = IndexAddress(std::string(kStateAggregatorName), b("svc")).fully_qualified_name();
      rows.erase(aggregator);
      return rows;
    };
    const auto records_before = pool_rows();
    commit(*db, [&](Fork& fork) {
      if (flush) {
        flush_migration(fork, "svc");
      } else {
        rollback_migration(fork, "svc");
      }
    });
    EXPECT_EQ(pool_rows(), records_before) << flush;
    EXPECT_FALSE(record(*db, scratch)) << flush;
    // The aggregator's record stays even when the namespace holds nothing; its emptiness is
    // checked through its hash.
    EXPECT_TRUE(record(*db, IndexAddress(std::string(kStateAggregatorName), b("svc")))) << flush;
    auto snapshot = db->snapshot();
    EXPECT_EQ(get_state_aggregator(snapshot.get(), "svc").object_hash(),
              empty_map_hash());
    EXPECT_EQ(state_hash(*db), state_before) << flush;
    // The second round must not start from records or scratchpads left by the first.
    db = std::make_shared<MemoryDatabase>();
  }
}

// Rolling back in a fork that itself wrote to a migrated index drops those
// pending changes with the record.
TEST_F(Migrations, RollbackDropsTheForksOwnMigratedChanges) {
  // One fork does everything here and is merged once, so no migrated row has reached the database
  // when the rollback runs.
  Fork fork = db->fork();
  std::uint64_t migrated_id = 0;
  {
    auto map = Map::from_access(&fork, migrated("svc.data"));
    map->put("pending", 3);
  }
  // Puts one write into the flushed part of the fork and leaves the next unflushed, so the
  // rollback has to clear both.
  fork.flush();
  {
    auto map = Map::from_access(&fork, migrated("svc.extra"));
    map->put("unflushed", 4);
  }
  {
    View<ReadonlyFork> pool(fork.readonly(), pool_address());
    // Read through the fork and before the rollback: the record is not in the database yet, and
    // later it is gone from the fork too.
    migrated_id = pool.get<IndexMetadata<Bytes>>(ByteSpan(migrated("svc.data").fully_qualified_name()))->identifier;
  }
  rollback_migration(fork, "svc");
  ASSERT_TRUE(db->merge(std::move(fork).into_patch()).has_value());
  EXPECT_FALSE(record(*db, migrated("svc.data")));
  EXPECT_FALSE(record(*db, migrated("svc.extra")));
  // The table is shared with the live index, whose rows must stay, so only the migrated identifier
  // is searched for.
  for (const auto& [key, value] : db->rows("svc.data")) {
    EXPECT_FALSE(starts_with(key, ResolvedAddress::id_prefix(migrated_id))) << "migrated rows were written";
  }
  // This name has no live index, so its table must hold no rows at all.
  EXPECT_TRUE(db->rows("svc.extra").empty());
  auto snapshot = db->snapshot();
  EXPECT_EQ((get_proof_map<std::string, std::uint64_t>(snapshot.get(), "svc.data")
                 .get("old")),
            1u);
}

TEST_F(Migrations, RollbackAndNamespacesWithoutIndexes) {
  const Hash state_before = state_hash(*db);
  migrate([](Fork& fork) { Map::from_access(&fork, migrated("svc.data"))->put("new", 2); });
  // Unlike an abort, this removes a migration that was already finished and merged.
  commit(*db, [](Fork& fork) { rollback_migration(fork, "svc"); });
  EXPECT_FALSE(record(*db, migrated("svc.data")));
  EXPECT_EQ(state_hash(*db), state_before);
  auto snapshot = db->snapshot();
  EXPECT_EQ(get_state_aggregator(snapshot.get(), "svc").object_hash(),
            empty_map_hash());
  auto live = get_proof_map<std::string, std::uint64_t>(snapshot.get(), "svc.data");
  EXPECT_EQ(live.get("old"), 1u);
  // A flush of a namespace that never had a migration succeeds and still registers that
  // namespace's aggregator.
  commit(*db, [](Fork& fork) { flush_migration(fork, "other"); });
  EXPECT_TRUE(record(*db, IndexAddress(std::string(kStateAggregatorName), Bytes{'o', 't', 'h', 'e', 'r'})));
}

TEST_F(Migrations, ScratchpadsOfOneNamespaceOnly) {
  for (bool flush : {false, true}) {
    db = std::make_shared<MemoryDatabase>();
    // One name is the beginning of the other, so a removal that compared key prefixes without
    // marking the end of the namespace would take both scratchpads.
    for (const char* ns : {"ab", "abc"}) {
      commit(*db, [&](Fork& fork) {
        // The namespace becomes part of the group's key, so scratchpads of all namespaces share
        // one table name and differ in key and identifier.
        IndexAddress member = IndexAddress("__scratchpad__", Scratchpad::group_address(ns).id_in_group());
        auto opened =
            get_or_create_unchecked(&fork, std::move(member).append_key(std::string_view("tmp")), IndexType::Map);
        opened->view.put(std::string("k"), std::string("v"));
      });
    }
    commit(*db, [&](Fork& fork) {
      if (flush) {
        flush_migration(fork, "ab");
      } else {
        rollback_migration(fork, "ab");
      }
    });
    auto group = [](const char* ns) {
      return IndexAddress("__scratchpad__", Scratchpad::group_address(ns).id_in_group())
          .append_key(std::string_view("tmp"));
    };
    EXPECT_FALSE(record(*db, group("ab")));
    EXPECT_TRUE(record(*db, group("abc")));
    // Rows in the shared table carry only the identifier, so the record that survives tells which
    // rows may remain.
    const std::uint64_t kept = record(*db, group("abc"))->identifier;
    for (const auto& [key, value] : db->rows("__scratchpad__")) {
      EXPECT_TRUE(starts_with(key, ResolvedAddress::id_prefix(kept))) << "rows of ab remain";
    }
  }
}

TEST_F(Migrations, IdentifiersNeverClashWithBlockForks) {
  // Two forks are open at once and neither sees the other's pending records, so identifiers have
  // to be unique across forks, not just within one.
  auto [helper, handle] = MigrationHelper::with_handle(db, "svc");
  Fork block = db->fork();
  std::uint64_t migration_id = 0, block_id = 0;
  std::thread worker([&] {
    migration_id = get_or_create(&helper.fork(), migrated("svc.data"), IndexType::ProofMap)->metadata.identifier;
  });
  block_id = get_or_create(&block, IndexAddress("core.new"), IndexType::ProofList)->metadata.identifier;
  // The join comes before the comparison, because the worker writes a plain variable.
  worker.join();
  EXPECT_NE(migration_id, block_id);
  // Both forks are merged, the second over the first, and the stored records must still have
  // different identifiers.
  ASSERT_TRUE(std::move(helper).finish().has_value());
  ASSERT_TRUE(db->merge(std::move(block).into_patch()).has_value());
  EXPECT_NE(record(*db, migrated("svc.data"))->identifier, record(*db, IndexAddress("core.new"))->identifier);
}

// A failed opening is recorded here and returned as null, so the caller can stop its test with an
// assertion.
std::shared_ptr<Database> open_rocksdb(const std::filesystem::path& path) {
  auto db = RocksDB::open(path, DbOptions{});
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  return db ? std::shared_ptr<Database>(std::move(*db)) : nullptr;
}

// Every index record in the pool, by identifier; a second name for one
// identifier is a test failure.
std::map<std::uint64_t, std::string> names_by_identifier(const Database& db) {
  std::map<std::uint64_t, std::string> out;
  auto snapshot = db.snapshot();
  View<const Snapshot*> pool(snapshot.get(), pool_address());
  const Bytes first{0};  // after the count's empty key
  auto it = pool.iter_from<Bytes, IndexMetadata<Bytes>>(ByteSpan(), ByteSpan(first));
  while (auto entry = it.next()) {
    // Emplace keeps the first name when the identifier is already present, so the message can show
    // both names.
    auto [slot, inserted] = out.emplace(entry->second.identifier, s(entry->first));
    EXPECT_TRUE(inserted) << "identifier " << entry->second.identifier << " names both " << slot->second
                          << " and " << s(entry->first);
  }
  return out;
}

// A migration flush gives the migrated index's identifier to the live name.
// A later migration of that name never receives the identifier again: not
// when it registers before the flush is merged, not after, and not after the
// database is reopened; so nothing it writes reaches the live index.
TEST(MigrationIdentifiers, OneIdentifierNeverServesTwoNames) {
  enum class When { BeforeTheMerge, AfterTheMerge, AfterReopening };
  const std::pair<When, const char*> cases[] = {{When::BeforeTheMerge, "before the merge"},
                                                {When::AfterTheMerge, "after the merge"},
                                                {When::AfterReopening, "after reopening"}};
  for (const auto& [when, label] : cases) {
    SCOPED_TRACE(label);
    // Declared before the database, so it is destroyed after it and the files are closed before
    // the directory goes.
    tarvel_testing::TempDir dir("migration-ids");
    auto db = open_rocksdb(dir.path());
    ASSERT_TRUE(db);
    commit(*db, [](Fork& fork) { get_proof_map<std::string, std::uint64_t>(&fork, "svc.data").put("old", 1); });
    Fork flushing = db->fork();
    Map::from_access(&flushing, migrated("svc.data"))->put("new", 2);
    // From here the identifier belongs to the live name, but only inside this unmerged fork;
    // another fork cannot learn that from the database.
    flush_migration(flushing, "svc");
    // Optional, because the next migration starts at different points by case and has to be
    // released before the final checks.
    std::optional<std::pair<MigrationHelper, AbortHandle>> next;
    auto start_next = [&] {
      next.emplace(MigrationHelper::with_handle(db, "svc"));
      // If this index were given the identifier that now serves the live name, the stray key would
      // turn up in the live map.
      Map::from_access(&next->first.fork(), migrated("svc.data"))->put("stray", 9);
    };
    if (when == When::BeforeTheMerge) start_next();
    ASSERT_TRUE(db->merge(std::move(flushing).into_patch()).has_value());
    if (when == When::AfterReopening) {
      // RocksDB locks its directory, so the old instance has to be closed before the path can be
      // opened again.
      db.reset();
      db = open_rocksdb(dir.path());
      ASSERT_TRUE(db);
    }
    if (when != When::BeforeTheMerge) start_next();
    ASSERT_TRUE(std::move(next->first).finish().has_value());
    next.reset();
    // Called for the failures it records when an identifier appears under two names; the returned
    // map is not needed.
    names_by_identifier(*db);
    auto snapshot = db->snapshot();
    auto live = get_proof_map<std::string, std::uint64_t>(static_cast<const Snapshot*>(snapshot.get()), "svc.data");
    EXPECT_EQ(live.get("new"), 2u);
    EXPECT_FALSE(live.contains("stray"));
    EXPECT_FALSE(live.contains("old"));
  }
}

// A database whose merges wait at a gate, to pause `finish` inside its merge.
class GatedDatabase final : public Database {
 public:
  std::unique_ptr<Snapshot> snapshot() const override { return inner.snapshot(); }
  std::expected<void, Error> merge(Patch patch) override {
    // Reports that a merge has begun, then blocks until the test opens the gate. A promise can be
    // fulfilled just once, so one database object supports one gated merge.
    if (gated) {
      entered.set_value();
      release.wait();
    }
    return inner.merge(std::move(patch));
  }
  std::expected<void, Error> merge_sync(Patch patch) override { return merge(std::move(patch)); }

  MemoryDatabase inner;
  // A plain flag is enough, since it is set before the worker thread starts and not changed
  // afterwards.
  bool gated = false;
  std::promise<void> entered;
  std::shared_future<void> release;
};

TEST(MigrationRace, DropWhileFinishIsMergingWaitsForTheMerge) {
  auto db = std::make_shared<GatedDatabase>();
  std::promise<void> open_gate;
  db->release = open_gate.get_future().share();
  auto [helper, handle] = MigrationHelper::with_handle(db, "svc");
  Map::from_access(&helper.fork(), migrated("svc.data"))->put("k", 1);
  auto merged_now = [&] { return record(*db, migrated("svc.data")).has_value(); };
  // The gate is closed only after the setup, so nothing before the worker's merge can get stuck on
  // it.
  db->gated = true;
  auto entered = db->entered.get_future();
  // The helper moves into the thread, and the lambda is mutable because finish consumes it.
  std::thread worker([h = std::move(helper)]() mutable { EXPECT_TRUE(std::move(h).finish().has_value()); });
  entered.wait();  // past the abort check, inside the merge
  std::atomic<bool> dropped{false};
  bool merged_when_dropped = false;
  // The handle is destroyed in the inner block, and only then does the thread look at the
  // database. If the drop waited for the merge, the record has to be there.
  std::thread dropper([&, h = std::move(handle)]() mutable {
    { AbortHandle gone = std::move(h); }
    dropped = true;
    merged_when_dropped = merged_now();
  });
  // Gives the dropping thread time to get past the drop if it does not wait. A slow thread start
  // cannot cause a false failure, because the flag then stays false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(dropped.load()) << "the drop did not wait for the merge in progress";
  open_gate.set_value();
  // The worker can end only after the gate opens, and the other thread only after the worker's
  // merge; the plain flag is read once both have been joined.
  worker.join();
  dropper.join();
  EXPECT_TRUE(merged_when_dropped);
  EXPECT_TRUE(merged_now());
}

TEST_F(Migrations, RollbackRemovesRecordsMergedAfterTheBlockForkWasMade) {
  auto [helper, handle] = MigrationHelper::with_handle(db, "svc");
  Map::from_access(&helper.fork(), migrated("svc.data"))->put("new", 2);
  {
    auto opened = get_or_create_unchecked(
        &helper.fork(),
        IndexAddress("__scratchpad__", Scratchpad::group_address("svc").id_in_group()).append_key(std::string_view("t")),
        IndexType::Map);
    opened->view.put(std::string("k"), std::string("v"));
  }
  Fork block = db->fork();  // made before the worker merges
  ASSERT_TRUE(std::move(helper).finish().has_value());
  { AbortHandle dropped = std::move(handle); }
  // The fork's own view is older than the merge and holds none of these records, so the rollback
  // has to take newer ones into account. Dropping the handle after finish no longer aborts
  // anything.
  rollback_migration(block, "svc");
  ASSERT_TRUE(db->merge(std::move(block).into_patch()).has_value());
  auto snapshot = db->snapshot();
  View<const Snapshot*> pool(snapshot.get(), pool_address());
  // Scans the pool under both kinds of key that a migration leaves, migrated indexes and
  // scratchpads, and so would also find records under unexpected names.
  for (auto prefix : {migration_prefix_for_test("svc"), Scratchpad::group_address("svc").fully_qualified_name()}) {
    auto it = pool.iter_from<Bytes, IndexMetadata<Bytes>>(ByteSpan(prefix), ByteSpan(prefix));
    EXPECT_FALSE(it.next()) << "a record remains under " << s(prefix);
  }
}

}  // namespace
}  // namespace tarvel_merkledb
