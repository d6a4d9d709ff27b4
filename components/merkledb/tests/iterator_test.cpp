/*
 * Tests how a fork's pending changes are laid over the sorted rows of a lower iterator. A
 * fixed-row iterator stands for the database, a set of puts and deletes for the fork, and the
 * merged iterator must yield the rows in key order, with changes winning over stored rows. Peek
 * and next are used both alone and together, because skipping deletes must work from either call.
 * The changes-only and the empty iterator are checked for the same contract.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tarvel_merkledb/db.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;

// A lower iterator over fixed rows.
class RowsIterator final : public Iterator {
 public:
  // The iterator points into the object's own map, so it is set from the member after the move; a
  // copy of this object would still point into the first one's map. The start key is inclusive.
  RowsIterator(std::map<Bytes, Bytes, BytesLess> rows, const Bytes& from) : rows_(std::move(rows)) {
    it_ = rows_.lower_bound(from);
  }
  // Built on peek, which copies the row out, so advancing afterwards cannot affect the returned
  // entry.
  std::optional<IterEntry> next() override {
    auto e = peek();
    if (e) ++it_;
    return e;
  }
  std::optional<IterEntry> peek() override {
    if (it_ == rows_.end()) return std::nullopt;
    return IterEntry(it_->first, it_->second);
  }

 private:
  std::map<Bytes, Bytes, BytesLess> rows_;
  std::map<Bytes, Bytes, BytesLess>::const_iterator it_;
};

// In the pending list a missing value means a delete, which differs from a put of the empty
// string. The start key applies to stored rows and changes alike.
struct MergeCase {
  std::string label;
  Rows stored;
  std::vector<std::pair<std::string, std::optional<std::string>>> pending;
  std::string from;
  Rows expected;
};

TEST(MergedIteration, ForkIterCases) {
  using P = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const MergeCase cases[] = {
      {"put between, delete stored", {{"a", "1"}, {"c", "3"}}, P{{"b", "2"}, {"c", std::nullopt}}, "",
       {{"a", "1"}, {"b", "2"}}},
      {"put replaces stored", {{"a", "1"}}, P{{"a", "9"}}, "", {{"a", "9"}}},
      {"delete of missing key", {}, P{{"x", std::nullopt}}, "", {}},
      {"deletes before put", {{"b", "stored"}}, P{{"a", std::nullopt}, {"b", std::nullopt}, {"c", "3"}}, "",
       {{"c", "3"}}},
      {"key before its extension", {{"ab", "1"}}, P{{"abc", "2"}}, "", {{"ab", "1"}, {"abc", "2"}}},
      {"delete of a prefix", {{"abc", "1"}}, P{{"ab", std::nullopt}}, "", {{"abc", "1"}}},
      {"start between entries", {{"a", "1"}, {"c", "3"}, {"e", "5"}}, P{{"b", "2"}, {"d", "4"}}, "bb",
       {{"c", "3"}, {"d", "4"}, {"e", "5"}}},
      {"no changes", {{"a", "1"}}, P{}, "", {{"a", "1"}}},
      {"empty put value", {}, P{{"u", ""}}, "", {{"u", ""}}},
  };
  for (const auto& c : cases) {
    // Everything is rebuilt for each pass, since draining uses up the iterator; the second pass
    // peeks as well, which must not change the result.
    for (bool peek_first : {false, true}) {
      std::map<Bytes, Bytes, BytesLess> stored;
      for (auto& [k, v] : c.stored) stored.emplace(b(k), b(v));
      ViewChanges changes;
      for (auto& [k, v] : c.pending) {
        if (v) {
          changes.put(b(k), b(*v));
        } else {
          changes.remove(b(k));
        }
      }
      auto lower = std::make_unique<RowsIterator>(stored, b(c.from));
      std::optional<ChangesRange> range;
      // Without pending changes the range is left out altogether, which covers the path of a fork
      // that never touched the table.
      if (!c.pending.empty()) range = changes_from(changes, b(c.from));
      // The merge gets no start key of its own, so both sides must already begin there: from "bb",
      // the stored a and the pending b are cut off before merging.
      auto it = make_fork_iter(std::move(lower), range);
      EXPECT_EQ(drain(*it, peek_first), c.expected) << c.label << (peek_first ? " (peek)" : "");
      // Both calls must keep reporting the end after it has been reached.
      EXPECT_FALSE(it->next().has_value());
      EXPECT_FALSE(it->peek().has_value());
    }
  }
}

TEST(MergedIteration, PeekSkipsDeletesThenNextReturnsSamePair) {
  std::map<Bytes, Bytes, BytesLess> stored{{b("b"), b("stored")}};
  ViewChanges changes;
  changes.remove(b("a"));
  changes.remove(b("b"));
  changes.put(b("c"), b("3"));
  // The delete of a has no stored row to hide, the delete of b hides one, and c is the first
  // visible row. Peek has to pass both deletes and still leave c for next.
  auto it = make_fork_iter(std::make_unique<RowsIterator>(stored, Bytes()), changes_from(changes, {}));
  auto peeked = it->peek();
  ASSERT_TRUE(peeked);
  EXPECT_EQ(s(peeked->first), "c");
  auto next = it->next();
  ASSERT_TRUE(next);
  EXPECT_EQ(s(next->first), "c");
  EXPECT_FALSE(it->next());
}

TEST(MergedIteration, ChangesIterYieldsPutsAlone) {
  ViewChanges changes;
  changes.remove(b("a"));
  changes.put(b("b"), b("2"));
  for (bool peek_first : {false, true}) {
    // There are no stored rows underneath, so a delete has nothing to hide and must simply be
    // skipped.
    auto it = make_changes_iter(changes_from(changes, {}));
    EXPECT_EQ(drain(*it, peek_first), (Rows{{"b", "2"}}));
  }
  // With deletes alone the iterator must run to the end and report it, not return a row without a
  // value.
  ViewChanges deletes;
  deletes.remove(b("a"));
  deletes.remove(b("b"));
  auto it = make_changes_iter(changes_from(deletes, {}));
  EXPECT_EQ(drain(*it), Rows{});
}

TEST(MergedIteration, EmptyIterator) {
  auto it = make_empty_iterator();
  // Repeated calls show that reaching the end is a lasting state.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(it->next());
    EXPECT_FALSE(it->peek());
  }
}

}  // namespace
}  // namespace tarvel_merkledb
