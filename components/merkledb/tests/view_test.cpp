/*
 * Exercises typed and raw reads, writes and iteration through the view access kinds, over an
 * in-memory database. One fixture stacks merged rows, flushed changes and pending changes, then
 * compares what a fork, a read-only fork, the fork's patch, a snapshot and a phantom each see. The
 * other fixture stores short byte keys around one prefix to pin down where scans begin and end.
 * The remaining tests build their own database, or none, for write order, unit keys, undecodable
 * values and phantom reads.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/crypto_encodings.h"
#include "tarvel_merkledb/views.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/expect.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;
using tarvel_merkledb_testing::MemoryDatabase;

// Both addresses share the name and differ only in the identifier, so a scan that ran past its own
// identifier would show the other view's rows.
const ResolvedAddress kViewAddr("idx", 3);
const ResolvedAddress kCleared("idx", 4);

using Expected = std::map<std::string, std::string>;

// Layers: stored rows, a flushed layer in the fork's patch, pending changes.
class LayeredViews : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // This local fork hides the member of the same name and is used up by the merge, which makes
      // its rows the bottom layer.
      Fork fork = db.fork();
      {
        View<Fork*> view(&fork, kViewAddr);
        // The value names the layer that wrote it: "s" stored, "f" flushed, "p" pending. A failed
        // comparison thus shows which layer answered.
        for (auto key : {"stored", "del_pending", "del_flushed", "put_over"}) view.put_bytes(b(key), b("s"));
      }
      { View<Fork*>(&fork, kCleared).put_bytes(b("old"), b("s")); }
      ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
    }
    // The member initialisers ran before the merge above, so fork and snapshot are both taken
    // again here to start from the merged rows.
    fork = db.fork();
    stored = db.snapshot();
    {
      View<Fork*> view(&fork, kViewAddr);
      view.put_bytes(b("flushed"), b("f"));
      view.remove_bytes(b("del_flushed"));
    }
    // Splits the two upper layers: changes made before this call are in the patch, while those
    // made after it stay pending and don't show there.
    fork.flush();
    {
      View<Fork*> view(&fork, kViewAddr);
      view.put_bytes(b("pending"), b("p"));
      view.put_bytes(b("put_over"), b("p"));
      view.remove_bytes(b("del_pending"));
    }
    {
      View<Fork*> view(&fork, kCleared);
      // The clear must hide the stored "old" yet leave the later "new" in place, so it has to come
      // before the put.
      view.clear();
      view.put_bytes(b("new"), b("p"));
    }
  }

  template <typename T>
  void check(const View<T>& view, const Expected& expected, const std::string& label) {
    // Lists the keys of every layer and both addresses, so a key missing from the expectation is
    // checked as absent rather than skipped.
    for (auto key : {"stored", "del_pending", "del_flushed", "put_over", "flushed", "pending", "old", "new"}) {
      auto it = expected.find(key);
      auto got = view.get_bytes(b(key));
      if (it == expected.end()) {
        EXPECT_EQ(got, std::nullopt) << label << " " << key;
        EXPECT_FALSE(view.contains_bytes(b(key))) << label << " " << key;
      } else {
        EXPECT_EQ(got, b(it->second)) << label << " " << key;
        EXPECT_TRUE(view.contains_bytes(b(key))) << label << " " << key;
      }
    }
    // Comparing the full scan as well catches surplus rows and any disagreement between iteration
    // and point reads.
    Rows rows(expected.begin(), expected.end());
    EXPECT_EQ(rows_of(view), rows) << label;
  }

  // Must be declared before the fork and the snapshot, whose initialisers use it; members are also
  // destroyed in reverse order, so the database goes last.
  MemoryDatabase db;
  Fork fork = db.fork();
  std::unique_ptr<Snapshot> stored = db.snapshot();
};

TEST_F(LayeredViews, ReadsByAccessKind) {
  const Expected through_fork{{"stored", "s"}, {"put_over", "p"}, {"flushed", "f"}, {"pending", "p"}};
  // The patch lacks the pending layer: "put_over" still reads "s" and "del_pending" is still
  // there, but the flushed removal of "del_flushed" already counts.
  const Expected through_patch{
      {"stored", "s"}, {"del_pending", "s"}, {"put_over", "s"}, {"flushed", "f"}};
  const Expected through_snapshot{{"stored", "s"}, {"del_pending", "s"}, {"del_flushed", "s"}, {"put_over", "s"}};
  { check(View<Fork*>(&fork, kViewAddr), through_fork, "fork"); }
  { check(View<ReadonlyFork>(fork.readonly(), kViewAddr), through_fork, "read-only fork"); }
  { check(View<const Snapshot*>(&fork.patch(), kViewAddr), through_patch, "patch"); }
  { check(View<const Snapshot*>(stored.get(), kViewAddr), through_snapshot, "snapshot"); }
  { check(View<const Snapshot*>::phantom(), {}, "phantom"); }
  { check(View<Fork*>(&fork, kCleared), {{"new", "p"}}, "cleared fork"); }
  { check(View<ReadonlyFork>(fork.readonly(), kCleared), {{"new", "p"}}, "cleared read-only fork"); }
  { check(View<const Snapshot*>(stored.get(), kCleared), {{"old", "s"}}, "cleared snapshot"); }
  // Flushing must not change what the fork reads; it only makes the pending changes, including the
  // clear, visible through the patch.
  fork.flush();
  { check(View<Fork*>(&fork, kViewAddr), through_fork, "fork after flush"); }
  { check(View<Fork*>(&fork, kCleared), {{"new", "p"}}, "cleared after flush"); }
  { check(View<const Snapshot*>(&fork.patch(), kCleared), {{"new", "p"}}, "cleared patch"); }
}

TEST_F(LayeredViews, WritesThroughReadOnlyKindsStop) {
  // Plain writes must panic with the read-only message, while the "or_forget" forms give up
  // quietly: one returns false, the other merely has to return without throwing.
  auto expect_readonly = [&](auto&& view, const std::string& label) {
    SCOPED_TRACE(label);
    EXPECT_THROW_MSG(view.put(std::string("k"), std::string("v")), tarvel::Panic, std::string(kReadonly));
    EXPECT_THROW_MSG(view.remove(std::string("k")), tarvel::Panic, std::string(kReadonly));
    EXPECT_THROW_MSG(view.clear(), tarvel::Panic, std::string(kReadonly));
    EXPECT_FALSE(view.put_or_forget(std::string("k"), std::string("v"))) << label;
    view.set_or_forget_aggregation(std::string("ns"));
  };
  { expect_readonly(View<ReadonlyFork>(fork.readonly(), kViewAddr), "read-only fork"); }
  { expect_readonly(View<const Snapshot*>(&fork.patch(), kViewAddr), "patch"); }
  { expect_readonly(View<const Snapshot*>(stored.get(), kViewAddr), "snapshot"); }
  { expect_readonly(View<Fork*>::phantom(), "phantom"); }
  {
    // The counterpart on a writable view: the same calls take effect, which the read below and the
    // patch checks after the flush confirm.
    View<Fork*> view(&fork, kViewAddr);
    EXPECT_TRUE(view.put_or_forget(std::string("k"), std::string("v")));
    view.set_or_forget_aggregation(std::string("ns"));
  }
  { EXPECT_EQ(View<Fork*>(&fork, kViewAddr).get<std::string>(std::string("k")), "v"); }
  fork.flush();
  // After the flush the namespace is found in the patch's aggregation map and no longer in the
  // view's own changes.
  EXPECT_EQ(fork.patch().changed_aggregated.at(kViewAddr), "ns");
  EXPECT_FALSE(fork.patch().changes().at(kViewAddr).namespace_name.has_value());
}

TEST(ViewWrites, LaterWriteWinsAndUnitIsAPut) {
  MemoryDatabase db;
  Fork fork = db.fork();
  View<Fork*> view(&fork, kViewAddr);
  view.put(std::string("a"), std::string("1"));
  view.remove(std::string("a"));
  EXPECT_FALSE(view.contains(std::string("a")));
  // Removing a key that was never written is allowed and doesn't block the puts that follow.
  view.remove(std::string("b"));
  view.put(std::string("b"), std::string("2"));
  view.put(std::string("b"), std::string("3"));
  EXPECT_EQ(view.get<std::string>(std::string("b")), "3");
  view.put(std::string("u"), Unit{});
  EXPECT_TRUE(view.contains(std::string("u")));
  // "a" was removed, so the scan starts at "b". Its value "3" is read as Unit, which accepts those
  // bytes without an error.
  auto it = view.iter<std::string, Unit>(Unit{});
  auto first = it.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "b");
  view.clear();
  EXPECT_FALSE(view.contains(std::string("b")));
  view.put(std::string("c"), std::string("4"));
  EXPECT_EQ(rows_of(view), (Rows{{"c", "4"}}));
}

class TypedIteration : public ::testing::Test {
 protected:
  void SetUp() override {
    Fork fork = db.fork();
    {
      View<Fork*> view(&fork, kViewAddr);
      // Keys {1, 5} and {3, 0} lie on either side of prefix {2}, so a scan that overruns either
      // end is noticed.
      view.put_bytes(Bytes{1, 5}, b("a"));
      view.put_bytes(Bytes{2}, b("p"));
      view.put_bytes(Bytes{2, 1}, b("b"));
      view.put_bytes(Bytes{2, 3}, b("c"));
      view.put_bytes(Bytes{3, 0}, b("d"));
    }
    ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
  }
  template <typename It>
  static std::vector<std::pair<Bytes, std::string>> all(It it) {
    std::vector<std::pair<Bytes, std::string>> out;
    while (auto e = it.next()) out.emplace_back(std::move(e->first), std::move(e->second));
    return out;
  }

  MemoryDatabase db;
};

TEST_F(TypedIteration, PrefixesAndStarts) {
  auto snapshot = db.snapshot();
  View<const Snapshot*> view(snapshot.get(), kViewAddr);
  using E = std::vector<std::pair<Bytes, std::string>>;
  // The key equal to the prefix itself belongs to the result.
  EXPECT_EQ(all(view.iter<Bytes, std::string>(std::uint8_t{2})),
            (E{{{2}, "p"}, {{2, 1}, "b"}, {{2, 3}, "c"}}));
  EXPECT_EQ(all(view.iter<Bytes, std::string>(Unit{})).size(), 5u);
  // A start key below the prefix with a key between the two: nothing.
  EXPECT_EQ(all(view.iter_from<Bytes, std::string>(std::uint8_t{2}, Bytes{1})), E{});
  // {2, 2} isn't stored, so the scan begins at the next key, {2, 3}.
  EXPECT_EQ(all(view.iter_from<Bytes, std::string>(std::uint8_t{2}, Bytes{2, 2})), (E{{{2, 3}, "c"}}));
  // Detached iteration returns keys without the prefix: {2} becomes the empty key and {2, 1}
  // becomes {1}.
  EXPECT_EQ(all(view.iter_detached<Bytes, std::string>(std::uint8_t{2})),
            (E{{{}, "p"}, {{1}, "b"}, {{3}, "c"}}));
  // Here the start is also counted after the prefix: 2 under prefix {2} means {2, 2}, so the first
  // hit is {2, 3}, returned as {3}.
  const std::uint8_t start = 2;
  EXPECT_EQ(all(view.iter_detached<Bytes, std::string>(std::uint8_t{2}, &start)), (E{{{3}, "c"}}));
}

TEST_F(TypedIteration, FinishedStaysFinishedAndForkSkipsDeletes) {
  Fork fork = db.fork();
  {
    View<Fork*> view(&fork, kViewAddr);
    view.remove_bytes(Bytes{2, 1});
  }
  {
    View<ReadonlyFork> view(fork.readonly(), kViewAddr);
    auto it = view.iter<Bytes, std::string>(std::uint8_t{2});
    EXPECT_EQ(it.next()->first, Bytes{2});
    EXPECT_EQ(it.next()->first, (Bytes{2, 3}));
    EXPECT_FALSE(it.next());
    // {3, 0} still follows in storage, so a second call after the end must not step on to it.
    EXPECT_FALSE(it.next());
  }
}

TEST_F(TypedIteration, UndecodableValuesStop) {
  auto snapshot = db.snapshot();
  View<const Snapshot*> view(snapshot.get(), kViewAddr);
  // The stored value "p" is one byte, too short for a 64-bit integer.
  EXPECT_THROW_MSG(view.get<std::uint64_t>(Bytes{2}), tarvel::Panic,
                   "Error while deserializing value: failed to fill whole buffer");
  // Creating the iterator succeeds; the failure comes when next() decodes a row, and its text
  // differs from that of get.
  auto it = view.iter<Bytes, std::uint64_t>(Unit{});
  EXPECT_THROW_MSG(it.next(), tarvel::Panic, "Unable to decode value from bytes: failed to fill whole buffer");
}

TEST(ViewReads, UnitKeyAndWrongShapedRows) {
  MemoryDatabase db;
  Fork fork = db.fork();
  {
    View<Fork*> view(&fork, kViewAddr);
    view.put(Unit{}, std::uint64_t{7});
    // 31 bytes is the wrong length for the Hash read at the end of this test.
    view.put_bytes(b("short"), Bytes(31, 1));
    EXPECT_EQ(view.get<std::uint64_t>(Unit{}), 7u);
  }
  {
    View<Fork*> system(&fork, ResolvedAddress::system("sys"));
    system.put(Unit{}, std::uint64_t{8});
  }
  ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
  // The empty key's row is the identifier prefix alone, or the empty key.
  EXPECT_EQ(db.rows("idx").count(ResolvedAddress::id_prefix(3)), 1u);
  EXPECT_EQ(db.rows("sys").count(Bytes{}), 1u);
  auto snapshot = db.snapshot();
  View<const Snapshot*> view(snapshot.get(), kViewAddr);
  EXPECT_THROW_MSG(view.get<tarvel_crypto::Hash>(std::string_view("short")), tarvel::Panic,
                   "Error while deserializing value: Unable to decode Hash from bytes: buffer size does not match");
}

TEST(ViewReads, PhantomSerialisesKeyAndFindsNothing) {
  auto view = View<const Snapshot*>::phantom();
  EXPECT_TRUE(view.is_phantom());
  EXPECT_EQ(view.get<std::string>(std::string("k")), std::nullopt);
  EXPECT_FALSE(view.contains(Unit{}));
  // Even the empty prefix, which would match any key, yields nothing on a phantom.
  EXPECT_FALSE(view.iter_bytes({})->next());
}

}  // namespace
}  // namespace tarvel_merkledb
