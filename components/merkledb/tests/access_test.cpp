/*
 * Checks how typed indexes open over the different kinds of access: a fork, a read-only fork, a
 * snapshot and a prefixed fork. A small test index passes its address and expected type to
 * `get_or_create_view`, which yields a view or an access error. The tests then look at the
 * resolved name, the error or panic text, and what an open leaves in the index pool. Views sit in
 * inner blocks so that their borrows end before the fork is flushed or turned into a patch.
 */
#include <gtest/gtest.h>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;
using tarvel_merkledb_testing::MemoryDatabase;

// A minimal index type over one access, opened as a Map or a List.
template <typename T, IndexType kType>
class TestIndex {
 public:
  template <typename A>
  static std::expected<TestIndex, AccessError> from_access(A access, IndexAddress address) {
    // The type check happens here: opening an existing index under another `kType` comes back as
    // an error, and no TestIndex is built.
    auto opened = get_or_create_view(std::move(access), std::move(address), kType);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return TestIndex(std::move(opened->view));
  }
  View<T>& view() { return view_; }

 private:
  explicit TestIndex(View<T> view) : view_(std::move(view)) {}
  View<T> view_;
};

template <typename A>
using TestMap = TestIndex<AccessBase<A>, IndexType::Map>;
template <typename A>
using TestList = TestIndex<AccessBase<A>, IndexType::List>;

// Compile-time checks: a type that no longer meets these concepts breaks the build and not a test
// run.
static_assert(Access<Fork*> && Access<ReadonlyFork> && Access<const Snapshot*> && Access<Prefixed<Fork*>>);
static_assert(FromAccess<TestMap<Fork*>, Fork*>);

TEST(AccessLayer, PrefixedNames) {
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    auto index = from_access_or_stop<TestMap<Prefixed<Fork*>>>(Prefixed<Fork*>("svc", &fork), "wallets");
    EXPECT_EQ(index.view().address().name, "svc.wallets");
  }
  {
    // An empty name resolves to the bare prefix, without a trailing dot.
    auto index = from_access_or_stop<TestMap<Prefixed<Fork*>>>(Prefixed<Fork*>("svc", &fork), "");
    EXPECT_EQ(index.view().address().name, "svc");
  }
  {
    // The name rules apply to the full name. "__hidden" alone would be reserved, but
    // "svc.__hidden" does not start with two underscores, so it opens.
    auto index = TestMap<Prefixed<Fork*>>::from_access(Prefixed<Fork*>("svc", &fork), "__hidden");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->view().address().name, "svc.__hidden");
  }
  // The returned error carries the address with the prefix already added.
  auto error = TestMap<Prefixed<Fork*>>::from_access(Prefixed<Fork*>("svc", &fork), "bad name");
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().addr.name(), "svc.bad name");
  // A bad prefix stops in the constructor, before an index is opened. The dot is refused here
  // although full names may contain it, as it separates prefix from name.
  EXPECT_THROW_MSG(Prefixed<Fork*>("", &fork), tarvel::Panic, "EmptyName");
  EXPECT_THROW_MSG(Prefixed<Fork*>("a.b", &fork), tarvel::Panic,
                   "InvalidCharsInName { name: \"a.b\", allowed_chars: \"a-zA-Z0-9 and _-\" }");
}

// The same failures are seen from both sides: `from_access_or_stop` panics with the full text,
// while `from_access` hands the error back to the caller.
TEST(AccessLayer, OpenersStopWhereFromAccessReturnsTheError) {
  MemoryDatabase db;
  Fork fork = db.fork();
  { from_access_or_stop<TestList<Fork*>>(&fork, "list"); }
  const std::string list_addr = debug_string(IndexAddress("list"));
  // The list's view is already gone, so this fails on the recorded type and not on a borrow
  // conflict.
  EXPECT_THROW_MSG(from_access_or_stop<TestMap<Fork*>>(&fork, "list"), tarvel::Panic,
                   "MerkleDB error: Error accessing " + list_addr + ": Wrong index type: expected Map, but got List");
  EXPECT_THROW_MSG(from_access_or_stop<TestMap<Fork*>>(&fork, "__INDEXES_POOL__"), tarvel::Panic,
                   "MerkleDB error: Error accessing " + debug_string(IndexAddress("__INDEXES_POOL__")) +
                       ": Index name is reserved");
  EXPECT_THROW_MSG(from_access_or_stop<TestList<Fork*>>(&fork, "a b"), tarvel::Panic,
                   "MerkleDB error: Error accessing " + debug_string(IndexAddress("a b")) +
                       ": Invalid characters used in name (a b). Use a-zA-Z0-9 and _-.");
  auto returned = TestMap<Fork*>::from_access(&fork, "a b");
  ASSERT_FALSE(returned.has_value());
  EXPECT_EQ(returned.error().kind.tag, AccessErrorKind::Tag::InvalidCharsInName);
  // The flush moves the pending changes into the patch, where the pool's rows can be counted. The
  // failed opens must have added none: one list gives one record, plus the count.
  fork.flush();
  const auto& pool = fork.patch().changes().at(pool_address());
  EXPECT_EQ(pool.data.size(), 2u) << "only the list's record and the count";
}

TEST(AccessLayer, SnapshotOpensEmptyAndForkCreatesLater) {
  MemoryDatabase db;
  {
    auto snapshot = db.snapshot();
    // A snapshot cannot register a missing index, so the open succeeds with a phantom view that
    // reads as empty.
    auto map = from_access_or_stop<TestMap<const Snapshot*>>(static_cast<const Snapshot*>(snapshot.get()), "x");
    EXPECT_TRUE(map.view().is_phantom());
    EXPECT_FALSE(map.view().contains(Unit{}));
  }
  Fork fork = db.fork();
  {
    // The map opened above left no record of its type, so the fork is free to create "x" as a
    // list.
    auto list = from_access_or_stop<TestList<Fork*>>(&fork, "x");
    EXPECT_FALSE(list.view().is_phantom());
  }
  ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
  auto snapshot = db.snapshot();
  // After the merge the record is in the store, and a snapshot opens the real index under its
  // recorded type.
  auto list = from_access_or_stop<TestList<const Snapshot*>>(static_cast<const Snapshot*>(snapshot.get()), "x");
  EXPECT_FALSE(list.view().is_phantom());
}

}  // namespace
}  // namespace tarvel_merkledb
