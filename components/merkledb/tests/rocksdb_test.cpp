/*
 * Tests the RocksDB backend through its public interface and, where the stored layout matters,
 * through raw dumps of the directory. Most tests build a patch with commit, which forks, writes
 * and merges, and then read it back from a snapshot or from dump. The cases cover opening and
 * reopening, the options of each column family, clearing of key ranges, iteration bounds, snapshot
 * isolation and merges from several threads. Tests that dump usually close the engine first by
 * ending an inner scope.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <unistd.h>

#include <rocksdb/convenience.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/options_util.h>

#include "rocksdb_inspector.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/views.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;

// The identifier bytes as they stand in front of an index's keys on disk, in the string form that
// dump returns, so expected raw keys can be built by concatenation.
std::string prefix(std::uint64_t id) {
  Bytes p = ResolvedAddress::id_prefix(id);
  return std::string(p.begin(), p.end());
}

// Records a failure and returns null when opening fails. Tests that would dereference the result
// directly rely on the open having succeeded.
std::unique_ptr<RocksDB> open_db(const std::filesystem::path& path) {
  auto db = RocksDB::open(path, DbOptions{});
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  return db ? std::move(*db) : nullptr;
}

TEST(RocksDbOpen, FreshDatabaseGetsVersionZeroAndReopenWritesNothing) {
  TempDir dir("fresh");
  const auto& path = dir.path();
  { ASSERT_TRUE(open_db(path)); }
  RawDump first = dump(path);
  // The length is given explicitly because a plain "\0" literal would convert to an empty string
  // instead of one zero byte.
  EXPECT_EQ(first["__DB_METADATA__"], (RawRows{{"version", std::string(1, '\0')}}));
  { ASSERT_TRUE(open_db(path)); }
  EXPECT_EQ(dump(path), first);
}

TEST(RocksDbOpen, Failures) {
  {
    TempDir dir("version");
    const auto& path = dir.path();
    // Plants a database whose version byte is 1 before the engine has ever opened it.
    write_raw(path, {{"__DB_METADATA__", {{"version", "\x01"}}}});
    auto db = RocksDB::open(path, DbOptions{});
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message(), "Database version doesn't match: actual 1, expected 0");
    // The database was closed: it opens again directly.
    EXPECT_EQ(dump(path)["__DB_METADATA__"]["version"], "\x01");
  }
  {
    TempDir dir("missing");
    auto db = RocksDB::open(dir.path() / "db", DbOptions{std::nullopt, false, CompressionType::None});
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().message().find("does not exist"), std::string::npos) << db.error().message();
  }
  {
    TempDir dir("file");
    const auto file = dir.path() / "file";
    { std::ofstream(file.string()) << "x"; }
    // A directory cannot be created below a regular file, so this fails whatever the options say.
    // Just the fixed start and end of the message are checked, as the middle is not spelled out
    // here.
    auto db = RocksDB::open(file / "db", DbOptions{});
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(db.error().message().starts_with("Failed to create RocksDB directory: `")) << db.error().message();
    EXPECT_TRUE(db.error().message().ends_with("`.")) << db.error().message();
  }
}

// The options file RocksDB keeps in the directory records what each family
// was last opened with: families created by merges and families found again
// at reopening both carry the engine's choices.
TEST(RocksDbOpen, EveryFamilyGetsTheEngineOptions) {
  TempDir dir("family-options");
  const auto& path = dir.path();
  auto families_with_hint = [&] {
    rocksdb::DBOptions db_options;
    std::vector<rocksdb::ColumnFamilyDescriptor> families;
    rocksdb::ConfigOptions config;
    EXPECT_TRUE(rocksdb::LoadLatestOptions(config, path.string(), &db_options, &families).ok());
    std::map<std::string, bool> out;
    for (const auto& family : families) {
      // GetOptions returns null when the family does not use a block-based table, hence the null
      // check before the filter policy is read.
      const auto* table = family.options.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>();
      out[family.name] = family.options.memtable_insert_with_hint_prefix_extractor != nullptr && table != nullptr &&
                         table->filter_policy != nullptr;
    }
    return out;
  };
  // The whole map is compared, so a family that is missing or unexpected fails the test as well as
  // one with other options.
  const std::map<std::string, bool> all{{"default", true},
                                        {"__DB_METADATA__", true},
                                        {"__INDEXES_POOL__", true},
                                        {"__STATE_AGGREGATOR__", true},
                                        {"created", true}};
  {
    auto db = open_db(path);
    commit(*db, [](Fork& fork) { View<Fork*>(&fork, ResolvedAddress("created", 1)).put_bytes(b("k"), b("v")); });
  }
  EXPECT_EQ(families_with_hint(), all);
  { ASSERT_TRUE(open_db(path)); }
  EXPECT_EQ(families_with_hint(), all);
  EXPECT_EQ(dump(path)["created"], (RawRows{{prefix(1) + "k", "v"}}));
}

TEST(RocksDbMerge, EmptyPatchAndFamilyForUnchangedIndex) {
  TempDir dir("families");
  const auto& path = dir.path();
  {
    auto db = open_db(path);
    ASSERT_TRUE(db->merge(db->fork().into_patch()).has_value());
    // The view just reads, so the patch holds no row for this index, yet merging it must still
    // create the column family.
    commit(*db, [](Fork& fork) { View<Fork*>(&fork, ResolvedAddress("unchanged", 1)).get_bytes(b("x")); });
  }
  EXPECT_TRUE(dump(path).contains("unchanged"));
}

TEST(RocksDbMerge, ClearingWithIdentifier) {
  TempDir dir("clear-id");
  // Identifiers are stored with the low byte first. The prefix of high ends in FF, so the first
  // prefix after it needs a carry: 01 00 00 00 00 00 00 FF is followed by 01 00 00 00 00 00 01 00,
  // which is exactly next. A clear of high that ends too late would remove the rows of next.
  // Identifier 6 does the same job for 5, where no carry is needed.
  const auto& path = dir.path();
  const std::uint64_t high = 0xFF00000000000001ull;  // prefix 01 00 .. 00 FF
  const std::uint64_t next = 0x0001000000000001ull;  // prefix 01 00 .. 01 00
  {
    auto db = open_db(path);
    commit(*db, [&](Fork& fork) {
      for (auto id : {std::uint64_t{5}, std::uint64_t{6}, high, next}) {
        View<Fork*> view(&fork, ResolvedAddress("idx", id));
        view.put_bytes(b("a"), b("1"));
        view.put_bytes(b("b"), b("2"));
      }
    });
    commit(*db, [&](Fork& fork) {
      for (auto id : {std::uint64_t{5}, high}) {
        View<Fork*> view(&fork, ResolvedAddress("idx", id));
        // Clear and put travel in one patch: the old rows a and b must go while K, written after
        // the clear, must stay. Merging therefore has to delete before it writes.
        view.clear();
        view.put_bytes(b("K"), b("k"));
      }
    });
  }
  EXPECT_EQ(prefix(high), std::string("\x01\0\0\0\0\0\0\xFF", 8));
  EXPECT_EQ(dump(path)["idx"], (RawRows{{prefix(5) + "K", "k"},
                                        {prefix(6) + "a", "1"},
                                        {prefix(6) + "b", "2"},
                                        {prefix(high) + "K", "k"},
                                        {prefix(next) + "a", "1"},
                                        {prefix(next) + "b", "2"}}));
}

TEST(RocksDbMerge, ClearingWithoutIdentifier) {
  struct Case {
    std::string label;
    std::size_t last_key_size;  // 0: no rows
  };
  // System addresses have no identifier prefix, so clearing must cover the whole family. Keys made
  // of FF bytes sort last, and a longer one sorts after a shorter one, so lengths on both sides of
  // 1024 show whether the clear reaches the final row.
  const Case cases[] = {{"no rows", 0}, {"1023-byte key", 1023}, {"1024-byte key", 1024}, {"2000-byte key", 2000}};
  for (const auto& c : cases) {
    TempDir dir("clear-sys");
    const auto& path = dir.path();
    const ResolvedAddress sys = ResolvedAddress::system("sys");
    const std::string last(c.last_key_size, '\xFF');
    {
      auto db = open_db(path);
      // With size 0 nothing is committed first, so the clear below meets a family that does not
      // exist yet.
      if (c.last_key_size != 0) {
        commit(*db, [&](Fork& fork) {
          View<Fork*> view(&fork, sys);
          view.put_bytes(b("a"), b("1"));
          view.put_bytes(b(last), b("last"));
        });
      }
      commit(*db, [&](Fork& fork) {
        View<Fork*> view(&fork, sys);
        view.clear();
        view.put_bytes(b("new"), b("n"));
      });
    }
    EXPECT_EQ(dump(path)["sys"], (RawRows{{"new", "n"}})) << c.label;
  }
}

TEST(RocksDbMerge, LongKeysKeepTheWholePrefix) {
  TempDir dir("long");
  const auto& path = dir.path();
  auto db = open_db(path);
  const ResolvedAddress addr("idx", 3);
  // With the 8-byte prefix in front, the 1017-byte key takes 1025 bytes on disk, just past 1024;
  // the other takes 5008.
  const std::string key(1017, 'k'), longer(5000, 'l');
  commit(*db, [&](Fork& fork) {
    View<Fork*> view(&fork, addr);
    view.put_bytes(b(key), b("1"));
    view.put_bytes(b(longer), b("2"));
  });
  auto snapshot = db->snapshot();
  EXPECT_EQ(snapshot->get(addr, b(key)), b("1"));
  EXPECT_EQ(snapshot->get(addr, b(longer)), b("2"));
  db.reset();
  EXPECT_EQ(dump(path)["idx"].count(prefix(3) + key), 1u);
}

TEST(RocksDbSnapshot, IterationStopsAtForeignIdentifier) {
  TempDir dir("iter");
  const auto& path = dir.path();
  auto db = open_db(path);
  commit(*db, [](Fork& fork) {
    // 257 is stored as 01 01 00 .., which sorts between 1 (01 00 ..) and 2 (02 00 ..). Iterating
    // index 1 therefore runs straight into the rows of 257 and has to stop there, while index 2
    // comes last and runs to the end of the family.
    for (std::uint64_t id : {1, 2, 257}) {
      View<Fork*> view(&fork, ResolvedAddress("idx", id));
      view.put_bytes(b("x" + std::to_string(id)), b("v"));
      view.put_bytes(b("y" + std::to_string(id)), b("w"));
    }
  });
  auto snapshot = db->snapshot();
  auto it = snapshot->iter(ResolvedAddress("idx", 1), {});
  auto first = it->peek();
  ASSERT_TRUE(first);
  EXPECT_EQ(s(first->first), "x1");
  // Peeking again must not advance, and the first next returns the peeked row.
  EXPECT_EQ(s(it->peek()->first), "x1");
  EXPECT_EQ(s(it->next()->first), "x1");
  EXPECT_EQ(s(it->next()->first), "y1");
  // Once a foreign prefix is met the iterator stays finished, however peek and next are mixed.
  EXPECT_FALSE(it->peek());
  EXPECT_FALSE(it->next());
  EXPECT_FALSE(it->peek());

  // The start key is relative to the index: "y" skips x257 and lands on y257.
  auto from = snapshot->iter(ResolvedAddress("idx", 257), b("y"));
  EXPECT_EQ(drain(*from, true), (Rows{{"y257", "w"}}));
  // Running out of rows at the end of the family is not final, but gives none.
  auto last = snapshot->iter(ResolvedAddress("idx", 2), {});
  EXPECT_EQ(drain(*last), (Rows{{"x2", "v"}, {"y2", "w"}}));
  EXPECT_FALSE(last->next());
}

TEST(RocksDbSnapshot, MissingFamilyReadsAsEmpty) {
  TempDir dir("missing-family");
  const auto& path = dir.path();
  auto db = open_db(path);
  // An index legally named "default" must not leak into a missing family.
  commit(*db, [](Fork& fork) { View<Fork*>(&fork, ResolvedAddress::system("default")).put_bytes(b("d"), b("1")); });
  auto snapshot = db->snapshot();
  // Both a system address and one with an identifier are tried, since they form their raw keys
  // differently.
  const ResolvedAddress missing = ResolvedAddress::system("never");
  EXPECT_EQ(snapshot->get(missing, b("d")), std::nullopt);
  EXPECT_FALSE(snapshot->contains(missing, b("d")));
  EXPECT_FALSE(snapshot->iter(missing, {})->next());
  EXPECT_FALSE(snapshot->iter(ResolvedAddress("never", 1), {})->peek());
}

TEST(RocksDbSnapshot, SeesNoLaterMerge) {
  TempDir dir("isolation");
  const auto& path = dir.path();
  auto db = open_db(path);
  const ResolvedAddress addr("idx", 1);
  commit(*db, [&](Fork& fork) { View<Fork*>(&fork, addr).put_bytes(b("k"), b("1")); });
  // Taken between the two commits, so it must keep answering "1" after the second one.
  auto before = db->snapshot();
  commit(*db, [&](Fork& fork) { View<Fork*>(&fork, addr).put_bytes(b("k"), b("2")); });
  EXPECT_EQ(before->get(addr, b("k")), b("1"));
  EXPECT_EQ(db->snapshot()->get(addr, b("k")), b("2"));
}

// Merges on one thread while another reads fresh snapshots by key and by
// iteration: every snapshot shows each patch whole or not at all, and the
// reader ends once it has seen the last one.
TEST(RocksDbSnapshot, ReadsOnAnotherThreadDuringMergesSeeWholePatches) {
  TempDir dir("concurrent-reads");
  auto db = RocksDB::into_shared(open_db(dir.path()));
  const ResolvedAddress addr("pairs", 1);
  constexpr int kLast = 200;
  auto put_pair = [&](int n) {
    commit(*db, [&](Fork& fork) {
      View<Fork*> view(&fork, addr);
      view.put_bytes(b("a"), b(std::to_string(n)));
      view.put_bytes(b("b"), b(std::to_string(n)));
    });
  };
  // Written before the reader starts, so that even the first snapshot holds both rows; otherwise
  // the check for a and b below could fail without any fault in the merges.
  put_pair(0);

  // Joined on every way out, a failed assertion included.
  std::jthread writer([&] {
    for (int n = 1; n <= kLast; ++n) put_pair(n);
  });
  int seen = 0;
  // Ends when a snapshot shows 200, the last value written. Values in between may be skipped or
  // seen repeatedly, as the reader does not wait for the writer.
  while (seen < kLast) {
    auto snapshot = db->snapshot();
    const auto a = snapshot->get(addr, b("a"));
    const auto b_value = snapshot->get(addr, b("b"));
    ASSERT_TRUE(a && b_value);
    ASSERT_EQ(*a, *b_value);
    std::vector<Bytes> values;
    auto it = snapshot->iter(addr, {});
    while (auto entry = it->next()) values.emplace_back(entry->second.begin(), entry->second.end());
    ASSERT_EQ(values.size(), 2u);
    ASSERT_EQ(values[0], values[1]);
    const int now = std::stoi(std::string(a->begin(), a->end()));
    // Merges happen in rising order, so a later snapshot may never show an older value.
    ASSERT_GE(now, seen);
    seen = now;
  }
}

TEST(RocksDbMerge, ConcurrentMergesCreatingOneFamily) {
  TempDir dir("race");
  const auto& path = dir.path();
  auto db = RocksDB::into_shared(open_db(path));
  for (int round = 0; round < 10; ++round) {
    // A new name each round makes both workers meet a family that does not exist, which is the
    // case under test.
    const std::string family = "fresh" + std::to_string(round);
    auto worker = [&](int n) {
      // Each worker has its own fork and its own identifier, 1 or 2, so the patches do not overlap
      // and both rows must survive in either merge order. The view is dropped before the fork is
      // turned into a patch.
      Fork fork = db->fork();
      { View<Fork*>(&fork, ResolvedAddress(family, n + 1)).put_bytes(b("k"), b(std::to_string(n))); }
      auto merged = db->merge(std::move(fork).into_patch());
      EXPECT_TRUE(merged.has_value()) << merged.error().message();
    };
    std::thread a(worker, 0), c(worker, 1);
    a.join();
    c.join();
    auto snapshot = db->snapshot();
    EXPECT_EQ(snapshot->get(ResolvedAddress(family, 1), b("k")), b("0"));
    EXPECT_EQ(snapshot->get(ResolvedAddress(family, 2), b("k")), b("1"));
  }
}

}  // namespace
}  // namespace tarvel_merkledb
