/*
 * Tests the layers of a fork: pending changes in views, flushed changes in the patch, and the
 * snapshot below. Writes stay pending until a flush moves them into the patch, a rollback drops
 * what is pending, and a merge stores the patch. Reads search the layers from the top, and a
 * cleared index hides everything beneath it. Views borrow their index while they live, so most of
 * them sit in inner blocks that end before the fork is flushed or consumed. The last tests cover
 * the allocator that hands out index identifiers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb/views.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;
using tarvel_merkledb_testing::FailingSnapshot;
using tarvel_merkledb_testing::MemoryDatabase;

const ResolvedAddress kAddr("idx", 1);
// Same name but another identifier: both indexes share one table, yet they borrow and store their
// rows separately.
const ResolvedAddress kOther("idx", 2);

class ForkTest : public ::testing::Test {
 protected:
  // Stores `rows` in the index at kAddr.
  void store(std::vector<std::pair<std::string, std::string>> rows) {
    Fork fork = db.fork();
    {
      // The inner block ends the view's borrow before the fork becomes a patch.
      View<Fork*> view(&fork, kAddr);
      for (auto& [k, v] : rows) view.put_bytes(b(k), b(v));
    }
    ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
  }
  // Reads the key through a writable and a read-only view and requires the same answer. Both views
  // are temporaries, so the first borrow ends with its statement; a living write borrow would make
  // the read-only open panic.
  std::optional<std::string> read(Fork& fork, std::string_view key) {
    std::optional<Bytes> value = View<Fork*>(&fork, kAddr).get_bytes(b(key));
    EXPECT_EQ(View<ReadonlyFork>(fork.readonly(), kAddr).get_bytes(b(key)), value) << "read-only fork disagrees";
    return value ? std::optional<std::string>(s(*value)) : std::nullopt;
  }

  // GoogleTest builds a new fixture for each test, so each one starts with an empty store.
  MemoryDatabase db;
};

TEST_F(ForkTest, PutIsVisibleBeforeAndAfterFlushAndRollbackRestores) {
  store({{"k", "stored"}});
  Fork fork = db.fork();
  { View<Fork*>(&fork, kAddr).put_bytes(b("k"), b("new")); }
  EXPECT_EQ(read(fork, "k"), "new");
  // Nothing has been flushed yet, so the rollback goes all the way back to the stored row.
  fork.rollback();
  EXPECT_EQ(read(fork, "k"), "stored");

  { View<Fork*>(&fork, kAddr).put_bytes(b("k"), b("first")); }
  fork.flush();
  EXPECT_EQ(read(fork, "k"), "first");
  { View<Fork*>(&fork, kAddr).put_bytes(b("k"), b("second")); }
  EXPECT_EQ(read(fork, "k"), "second");
  // Now it goes back only to the last flush: the pending "second" is dropped, while "first" is
  // already in the patch.
  fork.rollback();
  EXPECT_EQ(read(fork, "k"), "first");
  ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
  auto snapshot = db.snapshot();
  EXPECT_EQ(snapshot->get(kAddr, b("k")), b("first"));
}

// Checks that the order of clear, put and flush decides what remains. A clear removes earlier
// changes of the index and marks it as cleared; puts that follow it are kept beside that mark.
TEST_F(ForkTest, ClearAndFlushOrders) {
  store({{"a", "1"}, {"k", "2"}});
  {  // clear, put k, flush
    Fork fork = db.fork();
    {
      View<Fork*> view(&fork, kAddr);
      view.clear();
      view.put_bytes(b("k"), b("new"));
    }
    fork.flush();
    const ViewChanges& changes = fork.patch().changes().at(kAddr);
    EXPECT_TRUE(changes.is_cleared());
    // The patch holds the mark and one put. The stored `a` gets no deletion of its own; the mark
    // alone hides it.
    EXPECT_EQ(changes.data.size(), 1u);
    EXPECT_EQ(read(fork, "a"), std::nullopt);
    EXPECT_EQ(read(fork, "k"), "new");
    // Another database with the same stored rows: after the merge only k is left.
    MemoryDatabase other;
    {
      Fork seed = other.fork();
      {
        View<Fork*> view(&seed, kAddr);
        view.put_bytes(b("a"), b("1"));
        view.put_bytes(b("k"), b("2"));
      }
      ASSERT_TRUE(other.merge(std::move(seed).into_patch()).has_value());
    }
    Fork again = other.fork();
    {
      View<Fork*> view(&again, kAddr);
      view.clear();
      view.put_bytes(b("k"), b("new"));
    }
    again.flush();
    ASSERT_TRUE(other.merge(std::move(again).into_patch()).has_value());
    // Comparing the raw table shows that `a` is really gone from the store and not just hidden.
    EXPECT_EQ(other.rows("idx"), (MemoryDatabase::Table{{kAddr.keyed(b("k")), b("new")}}));
  }
  {  // put k, flush, clear, flush
    Fork fork = db.fork();
    { View<Fork*>(&fork, kAddr).put_bytes(b("k"), b("new")); }
    fork.flush();
    { View<Fork*>(&fork, kAddr).clear(); }
    fork.flush();
    // The put was already in the patch when the clear was flushed. The mark must empty that data,
    // or the merge would write `k` back after clearing.
    const ViewChanges& changes = fork.patch().changes().at(kAddr);
    EXPECT_TRUE(changes.is_cleared());
    EXPECT_TRUE(changes.data.empty());
  }
  {  // clear, flush, put k2, flush
    Fork fork = db.fork();
    {
      View<Fork*> view(&fork, kAddr);
      view.clear();
      view.put_bytes(b("k1"), b("1"));
    }
    fork.flush();
    { View<Fork*>(&fork, kAddr).put_bytes(b("k2"), b("2")); }
    fork.flush();
    // The mark from the first flush survives the second, and k1 and k2 add up to two changes.
    const ViewChanges& changes = fork.patch().changes().at(kAddr);
    EXPECT_TRUE(changes.is_cleared());
    EXPECT_EQ(changes.data.size(), 2u);
    ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
    // The earlier blocks merged only into `other`, so `db` still held `a` and `k` until this
    // merge. Exactly k1 and k2 are left.
    auto rows = db.rows("idx");
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(kAddr.keyed(b("k2"))), b("2"));
  }
}

// The deletion is recorded without checking whether the key exists, as an entry whose value is
// empty.
TEST_F(ForkTest, DeleteOfMissingKeyStaysPending) {
  Fork fork = db.fork();
  { View<Fork*>(&fork, kAddr).remove_bytes(b("ghost")); }
  fork.flush();
  const ViewChanges& changes = fork.patch().changes().at(kAddr);
  // ASSERT and not EXPECT, because the next line dereferences the first entry.
  ASSERT_EQ(changes.data.size(), 1u);
  EXPECT_FALSE(changes.data.begin()->second.has_value());
  EXPECT_EQ(read(fork, "ghost"), std::nullopt);
}

// Even a read enters its index in the patch, with no changes and no clear mark. That holds for
// writable and read-only views alike, and the merge then creates the table.
TEST_F(ForkTest, IndexOnlyReadGetsEmptyChanges) {
  Fork fork = db.fork();
  { View<Fork*>(&fork, kAddr).get_bytes(b("x")); }
  { View<ReadonlyFork>(fork.readonly(), kOther).get_bytes(b("x")); }
  fork.flush();
  for (const auto& address : {kAddr, kOther}) {
    ASSERT_TRUE(fork.patch().changes().contains(address));
    EXPECT_TRUE(fork.patch().changes().at(address).data.empty());
    EXPECT_FALSE(fork.patch().changes().at(address).is_cleared());
  }
  ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
  auto names = db.table_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "idx"), names.end());
}

// An index allows either one writable view or several read-only ones at a time. A flush needs all
// of them gone, and each conflict panics with the address.
TEST_F(ForkTest, BorrowConflicts) {
  const std::string at = debug_string(kAddr);
  {
    Fork fork = db.fork();
    View<Fork*> first(&fork, kAddr);
    EXPECT_THROW_MSG(View<Fork*>(&fork, kAddr), tarvel::Panic, "Multiple mutable borrows of an index at " + at);
    EXPECT_THROW_MSG(View<ReadonlyFork>(fork.readonly(), kAddr), tarvel::Panic,
                     "Attempting to borrow " + at + " immutably while it's borrowed mutably");
    EXPECT_THROW_MSG(fork.flush(), tarvel::Panic, "changes are still mutably borrowed at address " + at);
    View<Fork*> other(&fork, kOther);  // other indexes never conflict
  }
  {
    Fork fork = db.fork();
    View<ReadonlyFork> first(fork.readonly(), kAddr);
    // A second read-only view is no conflict, so the panic below comes only from asking for a
    // writable one.
    View<ReadonlyFork> second(fork.readonly(), kAddr);
    EXPECT_THROW_MSG(View<Fork*>(&fork, kAddr), tarvel::Panic,
                     "Attempting to borrow " + at + " mutably while it's borrowed immutably");
    EXPECT_THROW_MSG(fork.flush(), tarvel::Panic, "changes are still immutably borrowed at address " + at);
  }
}

// Here the process ends instead of throwing a panic that could be caught, so a death test is
// needed: it runs the block in a child process and matches the error output.
TEST_F(ForkTest, WriteBorrowAliveAcrossRollbackEndsTheProcess) {
  EXPECT_DEATH(
      {
        Fork fork = db.fork();
        View<Fork*> view(&fork, kAddr);
        fork.rollback();
      },
      "insertion point for changes disappeared at ResolvedAddress");
}

TEST_F(ForkTest, ForkFromPatchKeepsOldAndNewChanges) {
  Fork fork = db.fork();
  { View<Fork*>(&fork, kAddr).put_bytes(b("old"), b("1")); }
  // The new fork starts with the patch's changes as already flushed ones, so later writes are
  // added to them.
  Fork again(std::move(fork).into_patch());
  EXPECT_EQ(read(again, "old"), "1");
  { View<Fork*>(&again, kAddr).put_bytes(b("new"), b("2")); }
  Patch patch = std::move(again).into_patch();
  EXPECT_EQ(patch.get(kAddr, b("old")), b("1"));
  EXPECT_EQ(patch.get(kAddr, b("new")), b("2"));
  ASSERT_TRUE(db.merge(std::move(patch)).has_value());
  EXPECT_EQ(db.rows("idx").size(), 2u);
}

// One key for each case: `a` is untouched and comes from the snapshot, `b` is replaced, and `c` is
// deleted. The deletion must hide the stored row in `get`, `contains` and iteration alike.
TEST_F(ForkTest, PatchReadsChangesOverSnapshot) {
  store({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  Fork fork = db.fork();
  {
    View<Fork*> view(&fork, kAddr);
    view.put_bytes(b("b"), b("9"));
    view.remove_bytes(b("c"));
  }
  Patch patch = std::move(fork).into_patch();
  EXPECT_EQ(patch.get(kAddr, b("a")), b("1"));
  EXPECT_EQ(patch.get(kAddr, b("b")), b("9"));
  EXPECT_EQ(patch.get(kAddr, b("c")), std::nullopt);
  EXPECT_FALSE(patch.contains(kAddr, b("c")));
  auto it = patch.iter(kAddr, {});
  EXPECT_EQ(drain(*it), (Rows{{"a", "1"}, {"b", "9"}}));
}

// The snapshot below fails the test on any access, so passing proves that the clear mark alone
// answers for missing keys.
TEST(PatchTest, ClearedIndexNeverReadsTheSnapshot) {
  Fork fork(Patch(std::make_unique<FailingSnapshot>(), std::make_shared<IndexIdAllocator>()));
  {
    View<Fork*> view(&fork, kAddr);
    // The clear comes first: the put and the removal that follow it stay changes of their own, and
    // neither needs a look at the snapshot.
    view.clear();
    view.put_bytes(b("k"), b("v"));
    view.remove_bytes(b("z"));
  }
  fork.flush();
  const Patch& patch = fork.patch();
  auto it = patch.iter(kAddr, {});
  EXPECT_EQ(drain(*it), (Rows{{"k", "v"}}));
  EXPECT_EQ(patch.get(kAddr, b("other")), std::nullopt);
  EXPECT_FALSE(patch.contains(kAddr, b("z")));
  // The same holds one layer up: a new view on the fork has no pending changes and must respect
  // the mark in the patch.
  View<Fork*> view(&fork, kAddr);
  EXPECT_EQ(view.get_bytes(b("other")), std::nullopt);
  EXPECT_EQ(rows_of(view), (Rows{{"k", "v"}}));
}

// The second argument is the count of identifiers the caller sees as used, and a new identifier
// lies above both it and the highest one given so far. So `c` with count 10 gets 11. After `a` is
// forgotten it gets 12 and not its old 1, because numbers are not reused.
TEST(IdAllocatorTest, SameNameSameIdAndNeverBelowCount) {
  IndexIdAllocator ids;
  EXPECT_EQ(ids.allocate(b("a"), 0), 1u);
  EXPECT_EQ(ids.allocate(b("b"), 0), 2u);
  EXPECT_EQ(ids.allocate(b("a"), 0), 1u);
  EXPECT_EQ(ids.allocate(b("c"), 10), 11u);
  ids.forget(b("a"), 1);
  EXPECT_EQ(ids.allocate(b("a"), 0), 12u);
  EXPECT_EQ(ids.high_water(), 12u);
}

// A merged record ends the memory of its name, and of any other name that
// was given the record's identifier.
TEST(IdAllocatorTest, MergedRecordsEndTheMemory) {
  struct Case {
    const char* label;
    const char* written;
    std::optional<std::uint64_t> id;  // none: the record was deleted
    bool a_kept;
  };
  const Case cases[] = {
      {"a put with its identifier", "a", 1, false},
      {"a put with another identifier", "a", 7, false},
      {"a deleted", "a", std::nullopt, false},
      {"another name put with a's identifier", "c", 1, false},
      {"an unrelated record", "c", 9, true},
      {"an unrelated deletion", "c", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A new allocator for each case puts `a` at 1 and `b` at 2 again.
    IndexIdAllocator ids;
    ASSERT_EQ(ids.allocate(b("a"), 0), 1u);
    ASSERT_EQ(ids.allocate(b("b"), 0), 2u);
    ids.forget(b(c.written), c.id);
    // If `a` was kept it still gets 1; if it was forgotten it gets a new number. `b` must keep 2
    // in each case, so that forgetting does not spread to names the record has nothing to do with.
    EXPECT_EQ(ids.allocate(b("a"), 0) == 1u, c.a_kept) << c.label;
    EXPECT_EQ(ids.allocate(b("b"), 0), 2u) << c.label;
  }
}

// A migration flush can move a migrated index's identifier to the live name,
// so two forks registering one name in migration get two identifiers.
TEST(IdAllocatorTest, NamesInMigrationAreNotShared) {
  IndexIdAllocator ids;
  EXPECT_EQ(ids.allocate(b("^ns.a"), 0), 1u);
  EXPECT_EQ(ids.allocate(b("^ns.a"), 0), 2u);
  EXPECT_EQ(ids.allocate(b("ns.a"), 0), 3u);
  EXPECT_EQ(ids.allocate(b("ns.a"), 0), 3u);
}

}  // namespace
}  // namespace tarvel_merkledb
