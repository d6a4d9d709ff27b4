/*
 * Tests moving a finished patch onto the newest state of its database. Each scenario makes a patch
 * from an early state, merges another fork meanwhile, and then calls `fork_over_latest`, which
 * must keep the patch's own changes and show the merged ones everywhere else. The result is merged
 * again and read through a new fork. The scenarios run on the memory store and on RocksDB, so both
 * must behave alike.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb/views.h"
#include "tarvel_merkledb/views/pool.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "tarvel_testing/temp_dir.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;
using tarvel_testing::TempDir;

// Both backends, each in a fresh store.
struct Backend {
  std::string name;
  std::function<std::shared_ptr<Database>(const TempDir&)> open;
};
// The memory store ignores the directory; RocksDB opens its files in it.
const Backend kBackends[] = {
    {"memory", [](const TempDir&) { return std::make_shared<tarvel_merkledb_testing::MemoryDatabase>(); }},
    {"rocksdb",
     [](const TempDir& dir) { return RocksDB::into_shared(std::move(*RocksDB::open(dir.path(), DbOptions{}))); }},
};

// The view lives only inside this call, so its write borrow has ended by the time the caller
// merges, flushes or opens the index again.
void put(Fork& fork, const std::string& index, const std::string& key, const std::string& value) {
  auto opened = get_or_create(&fork, IndexAddress(index), IndexType::Map);
  ASSERT_TRUE(opened.has_value());
  opened->view.put_bytes(b(key), b(value));
}
Rows rows(Fork& fork, const std::string& index) {
  auto opened = get_or_create(fork.readonly(), IndexAddress(index), IndexType::Map);
  return rows_of(opened->view);
}
// This is not a pure read: opening through the writable fork registers a missing name and gives it
// an identifier.
std::uint64_t id_of(Fork& fork, const std::string& index) {
  return get_or_create(&fork, IndexAddress(index), IndexType::Map)->metadata.identifier;
}

TEST(ForkOverLatest, SeesWhatWasMergedSinceWhereThePatchChangedNothing) {
  for (const auto& backend : kBackends) {
    SCOPED_TRACE(backend.name);
    // The directory is declared before the database, so it is destroyed after the database has
    // been released.
    TempDir dir("latest-rows");
    auto db = backend.open(dir);
    {
      Fork fork = db->fork();
      put(fork, "rows", "k1", "stored");
      put(fork, "rows", "k2", "stored");
      ASSERT_TRUE(db->merge(std::move(fork).into_patch()).has_value());
    }
    // This fork is taken before the other merge, so its patch rests on a state where k2 is
    // "stored" and k3 does not exist.
    Fork stale = db->fork();
    put(stale, "rows", "k2", "patch");
    Patch patch = std::move(stale).into_patch();
    {
      Fork other = db->fork();
      put(other, "rows", "k2", "other");
      put(other, "rows", "k3", "other");
      ASSERT_TRUE(db->merge(std::move(other).into_patch()).has_value());
    }
    {
      // The patch itself still reads the state it was made from.
      auto opened = get_or_create(static_cast<const Snapshot*>(&patch), IndexAddress("rows"), IndexType::Map);
      EXPECT_EQ(rows_of(opened->view), (Rows{{"k1", "stored"}, {"k2", "patch"}}));
    }

    Fork latest = db->fork_over_latest(std::move(patch));
    // Each key shows one rule: k1 was touched by neither side since, k2 was changed by both and
    // the patch wins, k3 was only merged and becomes visible.
    EXPECT_EQ(rows(latest, "rows"), (Rows{{"k1", "stored"}, {"k2", "patch"}, {"k3", "other"}}));
    put(latest, "rows", "k4", "latest");
    ASSERT_TRUE(db->merge(std::move(latest).into_patch()).has_value());
    Fork after = db->fork();
    // The second merge must not lose k3, although the original patch knew nothing of it.
    EXPECT_EQ(rows(after, "rows"),
              (Rows{{"k1", "stored"}, {"k2", "patch"}, {"k3", "other"}, {"k4", "latest"}}));
  }
}

// A fork made before another fork's merge that registers the same name only
// after that merge gets a second identifier for it; the fork over the latest
// state finds the merged registration instead.
TEST(ForkOverLatest, RegistrationsMergedMeanwhileAreFound) {
  for (const auto& backend : kBackends) {
    SCOPED_TRACE(backend.name);
    TempDir dir("latest-ids");
    auto db = backend.open(dir);
    Fork stale = db->fork();
    put(stale, "block", "h", "block");
    // The patch holds "block" only. It says nothing about "pool", which therefore has to be looked
    // up in the latest state.
    Patch patch = std::move(stale).into_patch();
    Fork stale_twin = db->fork();

    Fork pool = db->fork();
    put(pool, "pool", "tx", "body");
    // The identifier is read before the merge, because `into_patch` consumes the fork.
    const std::uint64_t merged_id = id_of(pool, "pool");
    ASSERT_TRUE(db->merge(std::move(pool).into_patch()).has_value());

    // The twin still reads the state without "pool", so its open registers the name anew and gets
    // another identifier. Rows written under that one would be kept apart from the merged rows.
    EXPECT_NE(id_of(stale_twin, "pool"), merged_id) << "the gap a fork over a stale view falls into";

    Fork latest = db->fork_over_latest(std::move(patch));
    EXPECT_EQ(id_of(latest, "pool"), merged_id);
    // The same identifier leads to the same rows, so "tx" is visible through the fork made from
    // the old patch.
    EXPECT_EQ(rows(latest, "pool"), (Rows{{"tx", "body"}}));
    put(latest, "pool", "tx2", "body");
    ASSERT_TRUE(db->merge(std::move(latest).into_patch()).has_value());
    Fork after = db->fork();
    EXPECT_EQ(id_of(after, "pool"), merged_id);
    // Both transactions are under one identifier, and the rows of "block" from the first patch
    // have survived too.
    EXPECT_EQ(rows(after, "pool"), (Rows{{"tx", "body"}, {"tx2", "body"}}));
    EXPECT_EQ(rows(after, "block"), (Rows{{"h", "block"}}));
  }
}

// A patch's changes and identifiers make sense only over its own database, so moving it to another
// one panics even when both are empty.
TEST(ForkOverLatest, PatchOfAnotherDatabaseStops) {
  tarvel_merkledb_testing::MemoryDatabase a, b;
  EXPECT_THROW_MSG(b.fork_over_latest(a.fork().into_patch()), tarvel::Panic, "A patch can only move onto the database it was made from");
}

}  // namespace
}  // namespace tarvel_merkledb
