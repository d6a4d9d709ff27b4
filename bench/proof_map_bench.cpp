// The merkelised map on RocksDB: inserts through forks, point reads and
// proofs on maps of 100,000 and 1,000,000 entries, with the database's cache
// of committed branch nodes on and off (the last argument), and beside each
// merge the same rows written by RocksDB alone in one batch.
// PROOF_MAP_BENCH_MAX_ENTRIES skips the larger maps (for quick runs).
//
// Counters of the inserts: the shares of the puts, `into_patch` and `merge`
// in the time; the point reads per put that reach RocksDB; the merge's time
// over the raw batch's for the same rows (`merge_over_raw`); inserts per
// second of thread CPU time (`cpu_items_per_second`, steadier than wall time
// on a loaded machine); the bytes the node cache holds (`cache_bytes`).

#include <benchmark/benchmark.h>

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/node_cache.h"

namespace {

using namespace tarvel_merkledb;

Hash random_hash(std::mt19937_64& rng) {
  Bytes bytes(32);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return *Hash::from_slice(bytes);
}
Bytes random_value(std::mt19937_64& rng) {
  Bytes bytes(64);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

rocksdb::Slice slice(ByteSpan bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Wall and thread CPU seconds since construction.
class Stopwatch {
 public:
  Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(cpu_now()) {}
  double wall() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(); }
  double cpu() const { return cpu_now() - cpu_; }

 private:
  static double cpu_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// A snapshot that counts the point reads passed to the database's snapshot
// (those the node cache answers among them).
class CountingSnapshot final : public Snapshot {
 public:
  explicit CountingSnapshot(std::unique_ptr<Snapshot> inner) : inner_(std::move(inner)) {}
  std::optional<Bytes> get(const ResolvedAddress& address, ByteSpan key) const override {
    ++reads;
    return inner_->get(address, key);
  }
  std::unique_ptr<Iterator> iter(const ResolvedAddress& address, ByteSpan from) const override {
    return inner_->iter(address, from);
  }
  mutable std::uint64_t reads = 0;

 private:
  std::unique_ptr<Snapshot> inner_;
};

// The same rows written straight into a RocksDB of the same options.
class RawStore {
 public:
  explicit RawStore(const std::filesystem::path& path) {
    options_ = to_rocksdb_options(DbOptions{}, make_block_cache());
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options_, path.string(), &raw).ok()) std::abort();
    db_.reset(raw);
  }
  ~RawStore() {
    for (auto& [name, cf] : families_) db_->DestroyColumnFamilyHandle(cf);
  }
  // Seconds (wall, CPU) to build and write one batch of the rows of `changes`.
  std::pair<double, double> write(const Changes& changes) {
    for (const auto& [address, view_changes] : changes) family(address.name);
    Stopwatch clock;
    rocksdb::WriteBatch batch;
    Bytes row;
    for (const auto& [address, view_changes] : changes) {
      rocksdb::ColumnFamilyHandle* cf = families_.at(address.name);
      const Bytes prefix = address.id ? ResolvedAddress::id_prefix(*address.id) : Bytes();
      for (const auto& [key, value] : view_changes.data) {
        row.assign(prefix.begin(), prefix.end());
        row.insert(row.end(), key.begin(), key.end());
        if (value) {
          batch.Put(cf, slice(row), slice(*value));
        } else {
          batch.Delete(cf, slice(row));
        }
      }
    }
    if (!db_->Write(rocksdb::WriteOptions(), &batch).ok()) std::abort();
    return {clock.wall(), clock.cpu()};
  }

 private:
  void family(const std::string& name) {
    if (families_.contains(name)) return;
    rocksdb::ColumnFamilyHandle* cf = nullptr;
    if (!db_->CreateColumnFamily(rocksdb::ColumnFamilyOptions(options_), name, &cf).ok()) std::abort();
    families_.emplace(name, cf);
  }

  rocksdb::Options options_;
  std::unique_ptr<rocksdb::DB> db_;
  std::unordered_map<std::string, rocksdb::ColumnFamilyHandle*> families_;
};

struct Split {
  double puts = 0, into_patch = 0, merge = 0, cpu = 0;
  double raw = 0, raw_cpu = 0, merge_cpu = 0;
  std::uint64_t put_reads = 0;
  double total() const { return puts + into_patch + merge; }
  Split& operator+=(const Split& o) {
    puts += o.puts, into_patch += o.into_patch, merge += o.merge, cpu += o.cpu;
    raw += o.raw, raw_cpu += o.raw_cpu, merge_cpu += o.merge_cpu, put_reads += o.put_reads;
    return *this;
  }
};

// One database grown to a number of entries, and its raw counterpart.
struct Fixture {
  explicit Fixture(std::size_t entries)
      : path(std::filesystem::temp_directory_path() /
             ("proof-map-bench-" + std::to_string(::getpid()) + "-" + std::to_string(entries))) {
    std::filesystem::remove_all(path);
    db = std::move(*RocksDB::open(path / "engine", DbOptions{}));
    raw = std::make_unique<RawStore>(path / "raw");
    while (keys.size() < entries) insert_batch(10000);
  }
  ~Fixture() {
    raw.reset();
    db.reset();
    std::filesystem::remove_all(path);
  }

  // One fork of `count` new keys, merged; the same rows also go to the raw
  // store, timed apart.
  Split insert_batch(int count) {
    Split split;
    // Keys and values are drawn before the clock starts.
    std::vector<std::pair<Hash, Bytes>> batch;
    batch.reserve(count);
    for (int i = 0; i < count; ++i) {
      Hash key = random_hash(rng);
      batch.emplace_back(key, random_value(rng));
      keys.push_back(key);
    }
    const std::uint64_t hits_before = db->node_cache().hits();
    Stopwatch start;
    // `Database::fork`, with the snapshot wrapped to count its reads.
    auto counting = std::make_unique<CountingSnapshot>(db->snapshot());
    const CountingSnapshot* counter = counting.get();
    Fork fork(Patch(std::move(counting), db->id_allocator()));
    {
      auto map = get_proof_map<Hash, Bytes>(&fork, "bench");
      const std::uint64_t before = counter->reads;
      for (auto& [key, value] : batch) map.put(key, std::move(value));
      split.put_reads = counter->reads - before - (db->node_cache().hits() - hits_before);
    }
    split.puts = start.wall();
    Stopwatch patching;
    Patch patch = std::move(fork).into_patch();
    split.into_patch = patching.wall();
    const double cpu_before_merge = start.cpu();
    // The same rows, raw, outside the engine's clock.
    std::tie(split.raw, split.raw_cpu) = raw->write(patch.changes());
    Stopwatch merging;
    if (!db->merge(std::move(patch))) std::abort();
    split.merge = merging.wall();
    split.merge_cpu = merging.cpu();
    split.cpu = cpu_before_merge + split.merge_cpu;
    return split;
  }

  // Removes the keys inserted after the first `size`, so that every
  // benchmark starts from the map of its nominal size.
  void shrink_to(std::size_t size) {
    while (keys.size() > size) {
      const std::size_t from = std::max(size, keys.size() - std::min<std::size_t>(10000, keys.size() - size));
      Fork fork = db->fork();
      {
        auto map = get_proof_map<Hash, Bytes>(&fork, "bench");
        for (std::size_t i = from; i < keys.size(); ++i) map.remove(keys[i]);
      }
      Patch patch = std::move(fork).into_patch();
      raw->write(patch.changes());
      if (!db->merge(std::move(patch))) std::abort();
      keys.resize(from);
    }
  }

  std::filesystem::path path;
  std::unique_ptr<RocksDB> db;
  std::unique_ptr<RawStore> raw;
  std::mt19937_64 rng{42};
  std::vector<Hash> keys;
};

std::size_t max_entries() {
  const char* value = std::getenv("PROOF_MAP_BENCH_MAX_ENTRIES");
  return value ? std::strtoull(value, nullptr, 10) : SIZE_MAX;
}

std::map<std::size_t, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<std::size_t, std::unique_ptr<Fixture>> all;
  return all;
}

// The fixture of `entries`, built on first use; null when skipped.
Fixture* fixture(benchmark::State& state, std::size_t entries) {
  if (entries > max_entries()) {
    state.SkipWithError("skipped: PROOF_MAP_BENCH_MAX_ENTRIES");
    return nullptr;
  }
  auto& slot = fixtures()[entries];
  if (!slot) {
    slot = std::make_unique<Fixture>(entries);
    // RocksDB's own statics come into being with the first database, after the
    // fixtures' map, so they would be destroyed before it at exit and the
    // databases would close against a freed environment. A handler registered
    // now runs before those statics go.
    static const bool close_at_exit = (std::atexit([] { fixtures().clear(); }), true);
    (void)close_at_exit;
  }
  return slot.get();
}

// Turns the node cache on or off for one benchmark. Turned on, it is filled
// with the map's branch nodes, as a node that has run for a while has it.
class CacheSwitch {
 public:
  CacheSwitch(Database& db, bool on) : db_(db) {
    db_.node_cache().set_capacity(on ? NodeCache::kDefaultCapacity : 0);
    if (!on) return;
    auto snapshot = db_.snapshot();
    const Snapshot* access = snapshot.get();
    auto opened = get_or_create_view(access, IndexAddress("bench"), IndexType::ProofMap);
    if (!opened) std::abort();
    const View<const Snapshot*>& view = opened->view;
    auto rows = view.iter_bytes(ByteSpan());
    while (auto row = rows->next()) {
      if (row->first.empty() || row->first[0] != 0) break;
      (void)snapshot->get(view.address(), row->first);
    }
  }
  ~CacheSwitch() { db_.node_cache().set_capacity(NodeCache::kDefaultCapacity); }

 private:
  Database& db_;
};

// Args: entries, inserts per fork, node cache on.
void BM_Insert(benchmark::State& state) {
  Fixture* f = fixture(state, static_cast<std::size_t>(state.range(0)));
  if (f == nullptr) return;
  const int count = static_cast<int>(state.range(1));
  const std::size_t size = f->keys.size();
  CacheSwitch cache(*f->db, state.range(2) != 0);
  // One fork first, so that a cache just turned on holds what forks read.
  f->insert_batch(count);
  Split sum;
  for (auto _ : state) {
    auto split = f->insert_batch(count);
    state.SetIterationTime(split.total());
    sum += split;
  }
  const double inserts = static_cast<double>(state.iterations() * count);
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["put_share"] = sum.puts / sum.total();
  state.counters["into_patch_share"] = sum.into_patch / sum.total();
  state.counters["merge_share"] = sum.merge / sum.total();
  state.counters["reads_per_put"] = static_cast<double>(sum.put_reads) / inserts;
  state.counters["merge_over_raw"] = sum.merge / sum.raw;
  state.counters["merge_over_raw_cpu"] = sum.merge_cpu / sum.raw_cpu;
  state.counters["raw_rows_per_second"] = benchmark::Counter(inserts / sum.raw);
  state.counters["cpu_items_per_second"] = inserts / sum.cpu;
  state.counters["cache_bytes"] = static_cast<double>(f->db->node_cache().resident_bytes());
  // Outside the timed loop.
  f->shrink_to(size);
}

// Args: entries.
void BM_Get(benchmark::State& state) {
  Fixture* f = fixture(state, static_cast<std::size_t>(state.range(0)));
  if (f == nullptr) return;
  auto snapshot = f->db->snapshot();
  auto map = get_proof_map<Hash, Bytes>(static_cast<const Snapshot*>(snapshot.get()), "bench");
  std::mt19937_64 rng{5};
  for (auto _ : state) {
    auto value = map.get(f->keys[rng() % f->keys.size()]);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

// Args: entries, node cache on. Half the keys present, half absent; one map
// object for every proof.
void BM_Proof(benchmark::State& state) {
  Fixture* f = fixture(state, static_cast<std::size_t>(state.range(0)));
  if (f == nullptr) return;
  CacheSwitch cache(*f->db, state.range(1) != 0);
  CountingSnapshot snapshot(f->db->snapshot());
  auto map = get_proof_map<Hash, Bytes>(static_cast<const Snapshot*>(&snapshot), "bench");
  std::mt19937_64 rng{9};
  std::size_t i = 0;
  const std::uint64_t before = snapshot.reads;
  const std::uint64_t hits = f->db->node_cache().hits();
  for (auto _ : state) {
    const Hash key = (i++ % 2 == 0) ? f->keys[rng() % f->keys.size()] : random_hash(rng);
    auto proof = map.get_proof(key);
    benchmark::DoNotOptimize(proof);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["reads_per_proof"] =
      static_cast<double>(snapshot.reads - before - (f->db->node_cache().hits() - hits)) /
      static_cast<double>(state.iterations());
}

// As `BM_Proof`, each proof through a snapshot and a map opened for it alone,
// as a request that asks for one proof would.
void BM_ProofFreshSnapshot(benchmark::State& state) {
  Fixture* f = fixture(state, static_cast<std::size_t>(state.range(0)));
  if (f == nullptr) return;
  CacheSwitch cache(*f->db, state.range(1) != 0);
  std::mt19937_64 rng{11};
  std::size_t i = 0;
  std::uint64_t reads = 0;
  const std::uint64_t hits = f->db->node_cache().hits();
  for (auto _ : state) {
    CountingSnapshot snapshot(f->db->snapshot());
    auto map = get_proof_map<Hash, Bytes>(static_cast<const Snapshot*>(&snapshot), "bench");
    const Hash key = (i++ % 2 == 0) ? f->keys[rng() % f->keys.size()] : random_hash(rng);
    auto proof = map.get_proof(key);
    benchmark::DoNotOptimize(proof);
    reads += snapshot.reads;
  }
  state.SetItemsProcessed(state.iterations());
  // Opening the map reads its metadata record too.
  state.counters["reads_per_proof"] =
      static_cast<double>(reads - (f->db->node_cache().hits() - hits)) / static_cast<double>(state.iterations());
}

void insert_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t entries : {100000, 1000000}) {
    for (std::int64_t count : {1000, 10000}) {
      for (std::int64_t cached : {0, 1}) b->Args({entries, count, cached});
    }
  }
}
void proof_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t entries : {100000, 1000000}) {
    for (std::int64_t cached : {0, 1}) b->Args({entries, cached});
  }
}

BENCHMARK(BM_Insert)->Apply(insert_args)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_Proof)->Apply(proof_args);
BENCHMARK(BM_ProofFreshSnapshot)->Apply(proof_args);

}  // namespace
