// The storage engine against raw RocksDB: 1,000 batched puts, 1,000 point
// reads at a snapshot and one iteration over the same rows, on both sides.

#include <benchmark/benchmark.h>

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/access/extensions.h"

namespace {

using namespace tarvel_merkledb;

// Pairs each engine operation with the same work done by direct RocksDB calls, so that the gap
// within a pair is the cost of the engine's layer. A fixture opens a database in its own
// directory; its benchmark then times whole batches of puts, or fills the database first and reads
// it through one snapshot taken after the fill. Both sides store one 32-byte value under the
// integers from 0 and abort the process on a failed storage call.
std::filesystem::path fresh_dir(const std::string& name) {
  auto path = std::filesystem::temp_directory_path() / ("storage-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(path);
  return path;
}

const Bytes kValue(32, 0xAB);

// Raw RocksDB: one column family, keys LE8(id) ‖ BE8(i).
struct RawFixture {
  // Keys are built here so that `write` times only the batch. For i = 258 the key is 01 and seven
  // zero bytes, then six zero bytes and 01 02. Big-endian numbers sort as bytes in numeric order,
  // so `keys.front()` is also the first row of an iteration.
  explicit RawFixture(std::int64_t n) : path(fresh_dir("raw")) {
    rocksdb::Options options = to_rocksdb_options(DbOptions{}, make_block_cache());
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, path.string(), &raw).ok()) std::abort();
    db.reset(raw);
    if (!db->CreateColumnFamily(rocksdb::ColumnFamilyOptions(options), "idx", &cf).ok()) std::abort();
    for (std::int64_t i = 0; i < n; ++i) {
      Bytes key = ResolvedAddress::id_prefix(1);
      append_key_bytes(static_cast<std::uint64_t>(i), key);
      keys.emplace_back(key.begin(), key.end());
    }
  }
  ~RawFixture() {
    // RocksDB needs the family handle destroyed while its database is still open, and the database
    // closed before its files are removed.
    db->DestroyColumnFamilyHandle(cf);
    db.reset();
    std::filesystem::remove_all(path);
  }
  void write() {
    rocksdb::WriteBatch batch;
    for (const auto& key : keys) {
      batch.Put(cf, key, rocksdb::Slice(reinterpret_cast<const char*>(kValue.data()), kValue.size()));
    }
    if (!db->Write(rocksdb::WriteOptions(), &batch).ok()) std::abort();
  }

  std::filesystem::path path;
  std::unique_ptr<rocksdb::DB> db;
  rocksdb::ColumnFamilyHandle* cf = nullptr;
  std::vector<std::string> keys;
};

// The engine: a Map index, opened (and its family created) before timing.
struct EngineFixture {
  EngineFixture() : path(fresh_dir("engine")) {
    auto opened = RocksDB::open(path, DbOptions{});
    if (!opened) std::abort();
    db = std::move(*opened);
    // With n = 0 nothing is put, but the map is still opened on a fork and merged, which keeps
    // this first-use work out of the timed writes.
    write(0);
  }
  ~EngineFixture() {
    db.reset();
    std::filesystem::remove_all(path);
  }
  void write(std::int64_t n) {
    Fork fork = db->fork();
    {
      // The map works through a pointer to the fork, so the inner block ends its life before the
      // fork is moved into a patch.
      auto map = get_map<std::uint64_t, Bytes>(&fork, "idx");
      for (std::int64_t i = 0; i < n; ++i) map.put(static_cast<std::uint64_t>(i), Bytes(kValue));
    }
    if (!db->merge(std::move(fork).into_patch())) std::abort();
  }

  std::filesystem::path path;
  std::unique_ptr<RocksDB> db;
};

void BM_RawPuts(benchmark::State& state) {
  RawFixture raw(state.range(0));
  for (auto _ : state) raw.write();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_EnginePuts(benchmark::State& state) {
  EngineFixture engine;
  for (auto _ : state) engine.write(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RawGets(benchmark::State& state) {
  RawFixture raw(state.range(0));
  raw.write();
  const rocksdb::Snapshot* snapshot = raw.db->GetSnapshot();
  rocksdb::ReadOptions options;
  options.snapshot = snapshot;
  for (auto _ : state) {
    for (const auto& key : raw.keys) {
      // A new `PinnableSlice` for each read drops the previous pin and can spare a copy of the
      // value.
      rocksdb::PinnableSlice value;
      if (!raw.db->Get(options, raw.cf, key, &value).ok()) std::abort();
      benchmark::DoNotOptimize(value.data());
    }
  }
  raw.db->ReleaseSnapshot(snapshot);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_EngineGets(benchmark::State& state) {
  EngineFixture engine;
  engine.write(state.range(0));
  auto snapshot = engine.db->snapshot();
  // The map is given a bare pointer to the snapshot; declared after the snapshot and the engine,
  // it is destroyed before both.
  auto map = get_map<std::uint64_t, Bytes>(static_cast<const Snapshot*>(snapshot.get()), "idx");
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      auto value = map.get(static_cast<std::uint64_t>(i));
      if (!value) std::abort();
      benchmark::DoNotOptimize(value->data());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RawIteration(benchmark::State& state) {
  RawFixture raw(state.range(0));
  raw.write();
  const rocksdb::Snapshot* snapshot = raw.db->GetSnapshot();
  rocksdb::ReadOptions options;
  options.snapshot = snapshot;
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(raw.db->NewIterator(options, raw.cf));
    std::int64_t n = 0;
    // The first 8 bytes of a key are the index id, so the scan starts at row 0 and stops at
    // another id's key or at the end of the family. `front()` needs at least one key.
    for (it->Seek(raw.keys.front()); it->Valid() && it->key().starts_with(rocksdb::Slice(raw.keys.front().data(), 8));
         it->Next()) {
      benchmark::DoNotOptimize(it->value().data());
      ++n;
    }
    // A read error also makes the iterator invalid and ends the loop, so the count tells a full
    // pass from one cut short.
    if (n != state.range(0)) std::abort();
  }
  raw.db->ReleaseSnapshot(snapshot);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_EngineIteration(benchmark::State& state) {
  EngineFixture engine;
  engine.write(state.range(0));
  auto snapshot = engine.db->snapshot();
  auto map = get_map<std::uint64_t, Bytes>(static_cast<const Snapshot*>(snapshot.get()), "idx");
  for (auto _ : state) {
    auto it = map.iter();
    std::int64_t n = 0;
    while (auto entry = it.next()) {
      benchmark::DoNotOptimize(entry->second.data());
      ++n;
    }
    if (n != state.range(0)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_RawPuts)->Arg(1000);
BENCHMARK(BM_EnginePuts)->Arg(1000);
BENCHMARK(BM_RawGets)->Arg(1000);
BENCHMARK(BM_EngineGets)->Arg(1000);
BENCHMARK(BM_RawIteration)->Arg(1000);
BENCHMARK(BM_EngineIteration)->Arg(1000);

}  // namespace
