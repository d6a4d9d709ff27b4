// The merkelised map on RocksDB: inserts through forks, the same bytes as a
// raw RocksDB batch, point reads and proofs, on a map grown to 1,000,000
// entries (PROOF_MAP_BENCH_ENTRIES overrides the size).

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

#include "tarvel_crypto/init.h"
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
  // One fork of 1,000 new keys, merged; returns the seconds spent in puts.
  double insert_batch() {
    Fork fork = db->fork();
    double in_puts = 0;
    {
      auto map = get_proof_map<Hash, Bytes>(&fork, "bench");
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) {
        keys.push_back(random_hash(rng));
        map.put(keys.back(), random_value(rng));
      }
      in_puts = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (!db->merge(std::move(fork).into_patch())) std::abort();
    return in_puts;
  }

  std::filesystem::path path;
  std::unique_ptr<RocksDB> db;
  std::mt19937_64 rng{42};
  std::vector<Hash> keys;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_EngineInsert(benchmark::State& state) {
  auto& f = fixture();
  double in_puts = 0, total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    in_puts += f.insert_batch();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["put_share"] = in_puts / total;
}

void BM_RawBatch(benchmark::State& state) {
  auto& f = fixture();
  rocksdb::DB* raw = nullptr;
  rocksdb::Options options = to_rocksdb_options(DbOptions{});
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
  for (auto _ : state) {
    rocksdb::WriteBatch batch;
    for (int i = 0; i < kBatch; ++i) {
      Bytes key = ResolvedAddress::id_prefix(1);
      append_key_bytes(random_hash(rng), key);
      Bytes value = random_value(rng);
      batch.Put(cf, rocksdb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                rocksdb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
    }
    if (!db->Write(rocksdb::WriteOptions(), &batch).ok()) std::abort();
  }
  db->DestroyColumnFamilyHandle(cf);
  state.SetItemsProcessed(state.iterations() * kBatch);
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
  auto snapshot = f.db->snapshot();
  auto map = get_proof_map<Hash, Bytes>(static_cast<const Snapshot*>(snapshot.get()), "bench");
  std::mt19937_64 rng{9};
  std::size_t i = 0;
  for (auto _ : state) {
    const Hash key = (i++ % 2 == 0) ? f.keys[rng() % f.keys.size()] : random_hash(rng);
    auto proof = map.get_proof(key);
    benchmark::DoNotOptimize(proof);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EngineInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get);
BENCHMARK(BM_Proof);

}  // namespace

int main(int argc, char** argv) {
  tarvel_crypto::init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
