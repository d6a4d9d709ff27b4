/*
 * Checks that the node cache of a database never changes what a reader sees. Part of the code
 * drives two databases, one caching and one with a cache capacity of zero, through the same random
 * operations and compares text dumps of their maps after each step. The rest works on single
 * databases, in memory and on RocksDB, and uses the hit counter and resident size to prove that an
 * answer did or did not come from the cache. Writes go through a fork that becomes a patch and is
 * merged, and reads go through snapshots, so a stale cached row shows up as a wrong value in a
 * later snapshot.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/migration.h"
#include "tarvel_merkledb/node_cache.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/temp_dir.h"
#include "test_util.h"

namespace tarvel_merkledb {
namespace {

using namespace test;
using tarvel_merkledb_testing::MemoryDatabase;
using tarvel_testing::TempDir;

// The access type is deduced, so the same helper opens a writable map over a Fork* and a read-only
// one over a snapshot pointer or readonly access. Key and value types are fixed here so that
// writers and readers agree on the encoding.
template <typename A>
auto open_map(A access, IndexAddress address) {
  return get_proof_map<std::string, std::uint64_t>(std::move(access), std::move(address));
}

// Returns a borrowed pointer. A temporary snapshot passed in lives until the end of the full
// expression, so describe(as_access(db->snapshot()), ...) is valid because describe returns an
// owned string; keeping the pointer past that statement would leave it dangling.
const Snapshot* as_access(const std::unique_ptr<Snapshot>& snapshot) { return snapshot.get(); }

// Everything a reader can learn of a map: its rows, hash and some proofs.
template <typename A>
std::string describe(A access, const IndexAddress& address, const std::vector<std::string>& keys) {
  std::string out;
  {
    // The raw rows are read first through an untyped view, whose scope ends before the typed map
    // is opened on the same address. An index that cannot be opened as a proof map becomes a fixed
    // text, so both sides can still be compared.
    auto opened = get_or_create_view(access, address, IndexType::ProofMap);
    if (!opened) return "not a map";
    for (const auto& [key, value] : rows_of(opened->view)) out += key + "=" + value + ";";
  }
  auto map = open_map(access, address);
  out += "\nhash " + map.object_hash().to_hex();
  for (const auto& key : keys) {
    auto proof = map.get_proof(key);
    // A present key with value 5 is written as "proof k3=5" and an absent one as "proof k3?", so
    // proofs of absence are compared too. The path and hash of each proof item follow.
    out += "\nproof " + key + (proof.entries.at(0).value ? "=" + std::to_string(*proof.entries[0].value) : "?");
    for (const auto& item : proof.proof) out += " " + item.path.to_text() + ":" + item.hash.to_hex();
  }
  return out;
}

std::shared_ptr<Database> memory_db() { return std::make_shared<MemoryDatabase>(); }

// The same seeded operations on a database with the cache and one without;
// after each step both must give the same rows, hashes and proofs.
class Twins {
 public:
  // The second database becomes the reference by losing its cache capacity before any step runs.
  // Both must start with equal contents, since nothing here copies state from one to the other.
  Twins(std::shared_ptr<Database> cached, std::shared_ptr<Database> plain, std::uint64_t seed)
      : cached_(std::move(cached)), plain_(std::move(plain)), rng_(seed) {
    plain_->node_cache().set_capacity(0);
  }

  void run(int steps) {
    // Stops at the first failing step, because once the two sides differ, later steps would only
    // repeat the mismatch.
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      const auto op = rng_() % 6;
      SCOPED_TRACE("step " + std::to_string(step) + ", operation " + std::to_string(op));
      switch (op) {
        case 0:
        case 1: on_both([&](Database& db, std::mt19937_64& rng) { block(db, rng); }); break;
        case 2: old_fork(); break;
        case 3: migration(); break;
        case 4: two_threads(); break;
        case 5:
          // Shrink or restore the bound of the cached side.
          cached_->node_cache().set_capacity(rng_() % 2 ? std::size_t{4} << 10 : NodeCache::kDefaultCapacity);
          break;
      }
      compare();
    }
    // The run proves nothing unless the cache answered reads.
    EXPECT_GT(cached_->node_cache().hits(), 0u);
    EXPECT_EQ(plain_->node_cache().hits(), 0u);
  }

 private:
  // "svc.c" belongs to the group that migration() flushes or rolls back, so ordinary blocks and
  // migrations touch the same map.
  static constexpr const char* kMaps[] = {"m.a", "m.b", "svc.c"};

  // Runs `op` on both sides with generators in the same state.
  void on_both(const std::function<void(Database&, std::mt19937_64&)>& op) {
    // One draw from the shared generator seeds two local ones. Each side then consumes its own
    // copy, so the number of draws inside the operation cannot push the other side, or later
    // steps, out of line.
    const std::uint64_t seed = rng_();
    std::mt19937_64 a(seed), b(seed);
    op(*cached_, a);
    op(*plain_, b);
  }

  // Only 48 distinct keys exist, so puts often overwrite and removals often find a row.
  static std::string key(std::mt19937_64& rng) { return "k" + std::to_string(rng() % 48); }
  // Member 0 is written by old_fork() and members 1 and 2 by two_threads(), which keeps them apart
  // from the maps that block() writes.
  static IndexAddress group(int member) { return IndexAddress::from_key("grp", std::uint64_t(member)); }

  // Random puts and removals on `address`, with an occasional clear.
  static void scribble(Fork& fork, const IndexAddress& address, std::mt19937_64& rng) {
    auto map = open_map(&fork, address);
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) {
      // Of 16 outcomes, 0 clears the map, 1 to 4 remove a key and 5 to 15 put one, so maps tend to
      // grow between clears.
      const auto what = rng() % 16;
      if (what == 0) {
        map.clear();
      } else if (what < 5) {
        map.remove(key(rng));
      } else {
        map.put(key(rng), rng() % 1000);
      }
    }
  }

  // A block: writes to random maps, savepoints and rolled-back calls.
  static void block(Database& db, std::mt19937_64& rng) {
    Fork fork = db.fork();
    const int calls = 1 + static_cast<int>(rng() % 4);
    for (int call = 0; call < calls; ++call) {
      scribble(fork, IndexAddress(kMaps[rng() % 3]), rng);
      // About one call in four is undone. Each call ends in a rollback or a flush, so a rollback
      // drops only the writes of its own call and keeps those flushed before it.
      if (rng() % 4 == 0) {
        fork.rollback();
      } else {
        fork.flush();
      }
    }
    ASSERT_TRUE(db.merge(std::move(fork).into_patch()).has_value());
  }

  // A fork made before a block reads the state it was made from after the
  // block's merge; it writes only maps the block leaves alone.
  void old_fork() {
    // Both forks must be taken before the block below is merged; otherwise they would start from
    // the new state and the reads after it would test nothing.
    Fork old_cached = cached_->fork();
    Fork old_plain = plain_->fork();
    on_both([&](Database& db, std::mt19937_64& rng) { block(db, rng); });
    std::vector<std::string> keys;
    for (int i = 0; i < 4; ++i) keys.push_back(key(rng_));
    for (const char* name : kMaps) {
      EXPECT_EQ(describe(old_cached.readonly(), IndexAddress(name), keys),
                describe(old_plain.readonly(), IndexAddress(name), keys))
          << name;
    }
    const std::uint64_t seed = rng_();
    // The generator is rebuilt from the same seed for each fork, so both receive identical writes.
    // They go to group member 0, which the merged block did not touch.
    for (auto* side : {&old_cached, &old_plain}) {
      std::mt19937_64 rng(seed);
      scribble(*side, group(0), rng);
    }
    ASSERT_TRUE(cached_->merge(std::move(old_cached).into_patch()).has_value());
    ASSERT_TRUE(plain_->merge(std::move(old_plain).into_patch()).has_value());
  }

  // A migration of "svc" (with a scratchpad map) merged, then flushed or
  // rolled back in a later block.
  void migration() {
    on_both([](Database& db, std::mt19937_64& rng) {
      commit(db, [&](Fork& fork) {
        // The address with the flag set is a different index from the plain "svc.c"; compare()
        // reads both.
        scribble(fork, IndexAddress("svc.c", std::nullopt, true), rng);
        const IndexAddress scratch = IndexAddress("__scratchpad__", Scratchpad::group_address("svc").id_in_group())
                                         .append_key(std::string_view("t"));
        auto opened = get_or_create_unchecked(&fork, scratch, IndexType::ProofMap);
        // An ASSERT inside a lambda returns from that lambda only, so a failure here still lets
        // the commit go on; the recorded failure then ends the loop in run().
        ASSERT_TRUE(opened.has_value());
        auto [view, state] = std::move(*opened).template into_parts<ProofPath>();
        auto map = ProofMapIndex<Fork*, std::string, std::uint64_t>::from_parts(std::move(view), std::move(state));
        map.put(key(rng), rng() % 1000);
      });
      commit(db, [&](Fork& fork) {
        // Half of the time the plain map changes in the same fork just before the migration is
        // flushed or rolled back, so the cache has to follow both changes in a single merge.
        if (rng() % 2) scribble(fork, IndexAddress("svc.c"), rng);
        if (rng() % 2) {
          flush_migration(fork, "svc");
        } else {
          rollback_migration(fork, "svc");
        }
      });
    });
  }

  // Two forks from one state, writing two group members, merged from two
  // threads in a seeded order.
  void two_threads() {
    // Drawn once outside on_both() and captured, so both databases merge the patches in the same
    // order.
    const bool swap = rng_() % 2;
    on_both([&](Database& db, std::mt19937_64& rng) {
      Fork first = db.fork();
      Fork second = db.fork();
      scribble(first, group(1), rng);
      scribble(second, group(2), rng);
      Patch a = std::move(first).into_patch();
      Patch b = std::move(second).into_patch();
      if (swap) std::swap(a, b);
      bool ok_a = false, ok_b = false;
      std::thread one([&] { ok_a = db.merge(std::move(a)).has_value(); });
      // The first thread is joined before the second starts, so the merges run on different
      // threads but never overlap. That keeps the order fixed, and it lets the lambdas use locals
      // by reference.
      one.join();
      std::thread two([&] { ok_b = db.merge(std::move(b)).has_value(); });
      two.join();
      EXPECT_TRUE(ok_a && ok_b);
    });
  }

  void compare() {
    auto cached = cached_->snapshot();
    auto plain = plain_->snapshot();
    // The aggregate state hash is compared first, then single maps, whose dumps show where a
    // difference lies.
    EXPECT_EQ(SystemSchema<const Snapshot*>(cached.get()).state_hash(),
              SystemSchema<const Snapshot*>(plain.get()).state_hash());
    std::vector<std::string> keys;
    for (int i = 0; i < 4; ++i) keys.push_back(key(rng_));
    std::vector<IndexAddress> addresses{group(0), group(1), group(2), IndexAddress("svc.c", std::nullopt, true)};
    for (const char* name : kMaps) addresses.emplace_back(name);
    for (const auto& address : addresses) {
      EXPECT_EQ(describe(as_access(cached), address, keys), describe(as_access(plain), address, keys))
          << address.name();
    }
  }

  std::shared_ptr<Database> cached_, plain_;
  std::mt19937_64 rng_;
};

TEST(NodeCache, SeededRunMatchesADatabaseWithoutCache) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("memory, seed " + std::to_string(seed));
    Twins(memory_db(), memory_db(), seed).run(120);
  }
  TempDir dir("node-cache");
  for (std::uint64_t seed : {4u, 5u}) {
    SCOPED_TRACE("rocksdb, seed " + std::to_string(seed));
    // The seed is part of the directory name, as in "cached4" and "plain4", so no run reopens a
    // store left by an earlier one.
    auto open = [&](const std::string& name) {
      return RocksDB::into_shared(std::move(RocksDB::open(dir.path() / (name + std::to_string(seed)), DbOptions{}).value()));
    };
    Twins(open("cached"), open("plain"), seed).run(120);
  }
}

// Both backends, each in a fresh store.
struct CacheBackend {
  std::string label;
  std::function<std::shared_ptr<Database>(const std::filesystem::path&)> open;
};
std::vector<CacheBackend> backends() {
  return {{"memory", [](const std::filesystem::path&) { return memory_db(); }},
          {"rocksdb", [](const std::filesystem::path& path) {
             return RocksDB::into_shared(std::move(RocksDB::open(path, DbOptions{}).value()));
           }}};
}

// A key in the form of a branch row, and a value in the form of a node.
Bytes branch_key(std::uint8_t tag) {
  Bytes key(34, 0);
  key[1] = tag;
  key[33] = 7;
  return key;
}
Bytes node(std::uint8_t fill) { return Bytes(132, fill); }

// Both addresses share a name and differ only in the id. The tests store the same key under each,
// so a cache that ignored the id would mix up their rows.
const ResolvedAddress kRows("rows", 1);
const ResolvedAddress kNeighbour("rows", 2);

// Takes a new snapshot on each call, so the result reflects the latest merge.
std::optional<Bytes> read(const Database& db, const ResolvedAddress& address, ByteSpan key) {
  auto snapshot = db.snapshot();
  return View<const Snapshot*>(snapshot.get(), address).get_bytes(key);
}

// Rows in the cached form are read through the cache once read or written,
// and every later change to them is seen, whatever the index holds.
TEST(NodeCache, FollowsEveryChangeOfCachedRows) {
  const Bytes k = branch_key(1);
  struct Case {
    std::string label;
    std::function<void(Fork&)> change;
    // What a read of the key must return after the change, in the changed index and in its
    // neighbour; nullopt means the row is gone.
    std::optional<Bytes> expected;
    std::optional<Bytes> neighbour;
  };
  const Case cases[] = {
      {"replaced", [&](Fork& f) { View<Fork*>(&f, kRows).put_bytes(k, node(2)); }, node(2), node(9)},
      {"removed", [&](Fork& f) { View<Fork*>(&f, kRows).remove_bytes(k); }, std::nullopt, node(9)},
      {"cleared", [&](Fork& f) { View<Fork*>(&f, kRows).clear(); }, std::nullopt, node(9)},
      {"cleared and put again",
       [&](Fork& f) {
         View<Fork*> view(&f, kRows);
         view.clear();
         view.put_bytes(k, node(3));
       },
       node(3), node(9)},
      {"value of another size", [&](Fork& f) { View<Fork*>(&f, kRows).put_bytes(k, b("short")); }, b("short"),
       node(9)},
      {"neighbour cleared", [&](Fork& f) { View<Fork*>(&f, kNeighbour).clear(); }, node(1), std::nullopt},
      {"other key", [&](Fork& f) { View<Fork*>(&f, kRows).put_bytes(branch_key(2), node(4)); }, node(1), node(9)},
  };
  for (const auto& backend : backends()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(backend.label + ": " + c.label);
      TempDir dir("node-cache-rows");
      auto db = backend.open(dir.path() / "db");
      commit(*db, [&](Fork& f) {
        View<Fork*>(&f, kRows).put_bytes(k, node(1));
        View<Fork*>(&f, kNeighbour).put_bytes(k, node(9));
      });
      // The baseline is taken after the commit, so exactly two more hits mean that both first
      // reads were answered from the cache. The merge itself must therefore have put the rows
      // there.
      const std::uint64_t hits = db->node_cache().hits();
      EXPECT_EQ(read(*db, kRows, k), node(1));
      EXPECT_EQ(read(*db, kNeighbour, k), node(9));
      EXPECT_EQ(db->node_cache().hits(), hits + 2) << "merged rows are cached";
      commit(*db, c.change);
      EXPECT_EQ(read(*db, kRows, k), c.expected);
      EXPECT_EQ(read(*db, kNeighbour, k), c.neighbour);
    }
  }
}

TEST(NodeCache, ForkMadeBeforeAMergeReadsItsOwnState) {
  const Bytes k = branch_key(1);
  for (const auto& backend : backends()) {
    SCOPED_TRACE(backend.label);
    TempDir dir("node-cache-old-fork");
    auto db = backend.open(dir.path() / "db");
    commit(*db, [&](Fork& f) { View<Fork*>(&f, kRows).put_bytes(k, node(1)); });
    EXPECT_EQ(read(*db, kRows, k), node(1));
    Fork old = db->fork();
    auto old_snapshot = db->snapshot();
    commit(*db, [&](Fork& f) { View<Fork*>(&f, kRows).put_bytes(k, node(2)); });
    EXPECT_EQ(read(*db, kRows, k), node(2));
    EXPECT_EQ(View<Fork*>(&old, kRows).get_bytes(k), node(1));
    EXPECT_EQ(View<const Snapshot*>(old_snapshot.get(), kRows).get_bytes(k), node(1));
    // Its reads do not bring its state into the cache either.
    EXPECT_EQ(read(*db, kRows, k), node(2));
    // The old fork has only read, so its patch carries no write to this row, and merging it must
    // not bring node(1) back over node(2).
    ASSERT_TRUE(db->merge(std::move(old).into_patch()).has_value());
    EXPECT_EQ(read(*db, kRows, k), node(2));
  }
}

// The cache keeps the upper levels when it is full and stays within bound.
TEST(NodeCache, BoundKeepsTheUpperLevels) {
  for (const auto& backend : backends()) {
    SCOPED_TRACE(backend.label);
    TempDir dir("node-cache-bound");
    auto db = backend.open(dir.path() / "db");
    constexpr std::size_t kBound = 8 << 10;
    db->node_cache().set_capacity(kBound);
    for (int block = 0; block < 10; ++block) {
      commit(*db, [&](Fork& f) {
        auto map = open_map(&f, "m");
        // Keys run on across blocks: block 3 with i = 7 writes "k157". The ten blocks add 500
        // distinct keys, and the bound is checked after each merge.
        for (int i = 0; i < 50; ++i) map.put("k" + std::to_string(block * 50 + i), i);
      });
      EXPECT_LE(db->node_cache().resident_bytes(), kBound);
    }
    EXPECT_GT(db->node_cache().resident_bytes(), 0u);
    auto snapshot = db->snapshot();
    // Reading the object hash must cost exactly one hit, which shows that the root survived
    // eviction while the map outgrew the 8192-byte bound.
    const std::uint64_t hits = db->node_cache().hits();
    const Hash hash = open_map(as_access(snapshot), "m").object_hash();
    EXPECT_EQ(db->node_cache().hits(), hits + 1) << "the root is kept";
    db->node_cache().set_capacity(0);
    EXPECT_EQ(db->node_cache().resident_bytes(), 0u);
    // With the cache emptied, the same snapshot must still give the same hash from the backend.
    EXPECT_EQ(open_map(as_access(snapshot), "m").object_hash(), hash);
  }
}

TEST(NodeCache, ReopenedDatabaseStartsEmpty) {
  TempDir dir("node-cache-reopen");
  std::vector<std::string> keys;
  // Gives k0, k7, k14, k21, k28 and k35, all among the 40 keys stored below, so each proof shows a
  // present value.
  for (int i = 0; i < 6; ++i) keys.push_back("k" + std::to_string(i * 7));
  std::string before;
  {
    auto db = RocksDB::into_shared(std::move(RocksDB::open(dir.path(), DbOptions{}).value()));
    commit(*db, [&](Fork& f) {
      auto map = open_map(&f, "m");
      for (int i = 0; i < 40; ++i) map.put("k" + std::to_string(i), i);
    });
    EXPECT_GT(db->node_cache().resident_bytes(), 0u);
    before = describe(as_access(db->snapshot()), "m", keys);
  }
  auto db = RocksDB::into_shared(std::move(RocksDB::open(dir.path(), DbOptions{}).value()));
  EXPECT_EQ(db->node_cache().resident_bytes(), 0u);
  EXPECT_EQ(describe(as_access(db->snapshot()), "m", keys), before);
  // Reads filled it; the same reads now come from it.
  EXPECT_GT(db->node_cache().resident_bytes(), 0u);
  const std::uint64_t hits = db->node_cache().hits();
  EXPECT_EQ(describe(as_access(db->snapshot()), "m", keys), before);
  EXPECT_GT(db->node_cache().hits(), hits);
}

}  // namespace
}  // namespace tarvel_merkledb
