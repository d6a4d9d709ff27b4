// The merkelised map on RocksDB: inserts through forks, the same bytes as a
// raw RocksDB batch, point reads and proofs, on a map grown to 1,000,000
// entries (PROOF_MAP_BENCH_ENTRIES overrides the size).
//
// Counters: for (a) the shares of the puts, `into_patch` and `merge` in the
// time and the point reads per put that reach RocksDB; for (b) the ratio of
// (a)'s inserts per second to raw puts per second; for the proofs the point
// reads per proof that reach RocksDB.

#include <benchmark/benchmark.h>

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/backends/rocksdb.h"

namespace {

using namespace tarvel_merkledb;
using Map = ProofMapIndex<Fork*, Hash, Bytes>;

constexpr int kBatch = 1000;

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

// A snapshot that counts the point reads passed to the database's snapshot:
// the reads that reach RocksDB.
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

struct Fixture {
  Fixture() : path(std::filesystem::temp_directory_path() / ("proof-map-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    db = std::move(*RocksDB::open(path / "engine", DbOptions{}));
    std::size_t entries = 1000000;
    if (const char* size = std::getenv("PROOF_MAP_BENCH_ENTRIES")) entries = std::strtoull(size, nullptr, 10);
    while (keys.size() < entries) insert_batch();
  }
  ~Fixture() {
    db.reset();
    std::filesystem::remove_all(path);
  }
  // Seconds spent in the puts, in `into_patch` and in `merge`, and the
  // point reads that reached RocksDB during the puts.
  struct Split {
    double puts = 0, into_patch = 0, merge = 0;
    std::uint64_t put_reads = 0;
  };
  // One fork of 1,000 new keys, merged.
  Split insert_batch() {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
    Split split;
    // Keys and values are drawn before the clock starts.
    std::vector<std::pair<Hash, Bytes>> batch;
    batch.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      Hash key = random_hash(rng);
      batch.emplace_back(key, random_value(rng));
      keys.push_back(key);
    }
    auto start = Clock::now();
    // `Database::fork`, with the snapshot wrapped to count its reads.
    auto counting = std::make_unique<CountingSnapshot>(db->snapshot());
    const CountingSnapshot* counter = counting.get();
    Fork fork(Patch(std::move(counting), db->id_allocator()));
    {
      auto map = get_proof_map<Hash, Bytes>(&fork, "bench");
      const std::uint64_t before = counter->reads;
      for (auto& [key, value] : batch) map.put(key, std::move(value));
      split.put_reads = counter->reads - before;
    }
    split.puts = seconds(start);
    start = Clock::now();
    Patch patch = std::move(fork).into_patch();
    split.into_patch = seconds(start);
    start = Clock::now();
    if (!db->merge(std::move(patch))) std::abort();
    split.merge = seconds(start);
    return split;
  }

  std::filesystem::path path;
  std::unique_ptr<RocksDB> db;
  std::mt19937_64 rng{42};
  std::vector<Hash> keys;
};

// Inserts per second of case (a), for the ratio reported by case (b).
double engine_inserts_per_second = 0;

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_EngineInsert(benchmark::State& state) {
  auto& f = fixture();
  Fixture::Split sum;
  for (auto _ : state) {
    // Timed by hand: drawing the keys and values is left out.
    auto split = f.insert_batch();
    state.SetIterationTime(split.puts + split.into_patch + split.merge);
    sum.puts += split.puts;
    sum.into_patch += split.into_patch;
    sum.merge += split.merge;
    sum.put_reads += split.put_reads;
  }
  const double total = sum.puts + sum.into_patch + sum.merge;
  engine_inserts_per_second = static_cast<double>(state.iterations() * kBatch) / total;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["put_share"] = sum.puts / total;
  state.counters["into_patch_share"] = sum.into_patch / total;
  state.counters["merge_share"] = sum.merge / total;
  state.counters["reads_per_put"] =
      static_cast<double>(sum.put_reads) / static_cast<double>(state.iterations() * kBatch);
}

void BM_RawBatch(benchmark::State& state) {
  auto& f = fixture();
  rocksdb::DB* raw = nullptr;
  rocksdb::Options options = to_rocksdb_options(DbOptions{}, make_block_cache());
  std::filesystem::remove_all(f.path / "raw");
  if (auto status = rocksdb::DB::Open(options, (f.path / "raw").string(), &raw); !status.ok()) {
    state.SkipWithError(status.ToString().c_str());
    return;
  }
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::ColumnFamilyHandle* cf = nullptr;
  if (auto status = db->CreateColumnFamily(rocksdb::ColumnFamilyOptions(options), "plain", &cf); !status.ok()) {
    state.SkipWithError(status.ToString().c_str());
    return;
  }
  std::mt19937_64 rng{7};
  double seconds = 0;
  for (auto _ : state) {
    // As in (a), the rows are drawn before the clock starts.
    std::vector<std::pair<Bytes, Bytes>> rows;
    rows.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      Bytes key = ResolvedAddress::id_prefix(1);
      append_key_bytes(random_hash(rng), key);
      rows.emplace_back(std::move(key), random_value(rng));
    }
    const auto start = std::chrono::steady_clock::now();
    rocksdb::WriteBatch batch;
    for (const auto& [key, value] : rows) {
      batch.Put(cf, rocksdb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                rocksdb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
    }
    if (!db->Write(rocksdb::WriteOptions(), &batch).ok()) std::abort();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  db->DestroyColumnFamilyHandle(cf);
  state.SetItemsProcessed(state.iterations() * kBatch);
  // (a)/(b): engine inserts per second over raw puts per second.
  if (engine_inserts_per_second > 0 && seconds > 0) {
    const double raw_puts_per_second = static_cast<double>(state.iterations() * kBatch) / seconds;
    state.counters["engine_over_raw"] = engine_inserts_per_second / raw_puts_per_second;
  }
}

void BM_Get(benchmark::State& state) {
  auto& f = fixture();
  auto snapshot = f.db->snapshot();
  auto map = get_proof_map<Hash, Bytes>(static_cast<const Snapshot*>(snapshot.get()), "bench");
  std::size_t i = 0;
  for (auto _ : state) {
    auto value = map.get(f.keys[i++ % f.keys.size()]);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Proof(benchmark::State& state) {
  auto& f = fixture();
  CountingSnapshot snapshot(f.db->snapshot());
  auto map = get_proof_map<Hash, Bytes>(static_cast<const Snapshot*>(&snapshot), "bench");
  std::mt19937_64 rng{9};
  std::size_t i = 0;
  const std::uint64_t before = snapshot.reads;
  for (auto _ : state) {
    const Hash key = (i++ % 2 == 0) ? f.keys[rng() % f.keys.size()] : random_hash(rng);
    auto proof = map.get_proof(key);
    benchmark::DoNotOptimize(proof);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["reads_per_proof"] =
      static_cast<double>(snapshot.reads - before) / static_cast<double>(state.iterations());
}

// (d) again, each proof through a snapshot and a map opened for it alone, as
// a request that asks for one proof would: nothing read by an earlier proof
// is at hand.
void BM_ProofFreshSnapshot(benchmark::State& state) {
  auto& f = fixture();
  std::mt19937_64 rng{11};
  std::size_t i = 0;
  std::uint64_t reads = 0;
  for (auto _ : state) {
    CountingSnapshot snapshot(f.db->snapshot());
    auto map = get_proof_map<Hash, Bytes>(static_cast<const Snapshot*>(&snapshot), "bench");
    const Hash key = (i++ % 2 == 0) ? f.keys[rng() % f.keys.size()] : random_hash(rng);
    auto proof = map.get_proof(key);
    benchmark::DoNotOptimize(proof);
    reads += snapshot.reads;
  }
  state.SetItemsProcessed(state.iterations());
  // Opening the map reads its metadata record too.
  state.counters["reads_per_proof"] = static_cast<double>(reads) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_EngineInsert)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBatch)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get);
BENCHMARK(BM_Proof);
BENCHMARK(BM_ProofFreshSnapshot);

}  // namespace
