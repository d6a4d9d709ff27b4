// The core schema's pool writes on RocksDB, each against the same rows
// written through index objects opened once: what opening the indexes in
// every operation costs.
//   (a) 1,000 `add_transaction_into_pool` in one fork, `into_patch`, `merge`;
//   (b) the same rows through the openers directly, each index opened once;
//   (c) `update_transaction_count` after a block of 1,000 pooled transactions,
//       then `into_patch` (not merged, so every iteration sees the same state);
//   (d) the rows of (c) through the openers directly.
// Run by hand; signing happens before timing.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "tarvel/blockchain/schema.h"
#include "tarvel_merkledb/backends/rocksdb.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel::AnyTx;
using tarvel::CoreSchema;
using tarvel::Height;
using tarvel::Verified;

constexpr std::int64_t kCount = 1000;

std::vector<Verified<AnyTx>> signed_transactions(std::int64_t n) {
  const auto keys = tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(std::array<std::uint8_t, 32>{7}));
  std::vector<Verified<AnyTx>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    out.push_back(Verified<AnyTx>::from_value(AnyTx{tarvel::CallInfo{5, static_cast<std::uint32_t>(i)}, {1, 2, 3}},
                                              keys.public_key(), keys.secret_key()));
  }
  return out;
}

struct Fixture {
  Fixture() : path(std::filesystem::temp_directory_path() / ("core-schema-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    auto opened = mdb::RocksDB::open(path, mdb::DbOptions{});
    if (!opened) std::abort();
    db = std::move(*opened);
    txs = signed_transactions(kCount);
    for (const auto& tx : txs) hashes.push_back(tx.object_hash());
  }
  ~Fixture() {
    db.reset();
    std::filesystem::remove_all(path);
  }
  void merge(mdb::Fork fork) {
    if (!db->merge(std::move(fork).into_patch())) std::abort();
  }
  // Takes every transaction out of the pool again (untimed).
  void reset_pool() {
    mdb::Fork fork = db->fork();
    CoreSchema<mdb::Fork*> schema(&fork);
    for (const auto& hash : hashes) (void)schema.reject_transaction(hash);
    merge(std::move(fork));
  }
  // Pools every transaction and commits them all as the block after the
  // genesis block.
  void pooled_block() {
    mdb::Fork fork = db->fork();
    CoreSchema<mdb::Fork*> schema(&fork);
    for (std::uint64_t h = 0; h < 2; ++h) {
      tarvel::Block block;
      block.height = Height{h};
      schema.blocks().put(block.object_hash(), block);
      schema.block_hashes_by_height().push(block.object_hash());
    }
    for (const auto& tx : txs) schema.add_transaction_into_pool(tx);
    for (const auto& tx : txs) schema.commit_transaction(tx.object_hash(), Height{1}, tx);
    merge(std::move(fork));
  }

  std::filesystem::path path;
  std::unique_ptr<mdb::Database> db;
  std::vector<Verified<AnyTx>> txs;
  std::vector<tarvel_crypto::Hash> hashes;
};

void BM_PoolThroughSchema(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    mdb::Fork fork = f.db->fork();
    CoreSchema<mdb::Fork*> schema(&fork);
    for (const auto& tx : f.txs) schema.add_transaction_into_pool(tx);
    f.merge(std::move(fork));
    state.PauseTiming();
    f.reset_pool();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_PoolRaw(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    mdb::Fork fork = f.db->fork();
    {
      CoreSchema<mdb::Fork*> schema(&fork);
      auto pool = schema.transactions_pool();
      auto bodies = schema.transactions();
      auto counter = schema.transactions_pool_len_entry();
      std::uint64_t len = counter.get().value_or(0);
      for (std::size_t i = 0; i < f.txs.size(); ++i) {
        if (!pool.contains(f.hashes[i])) {
          pool.insert(f.hashes[i]);
          ++len;
        }
        bodies.put(f.hashes[i], f.txs[i]);
      }
      counter.set(len);
    }
    f.merge(std::move(fork));
    state.PauseTiming();
    f.reset_pool();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_UpdateCountThroughSchema(benchmark::State& state) {
  Fixture f;
  f.pooled_block();
  for (auto _ : state) {
    mdb::Fork fork = f.db->fork();
    CoreSchema<mdb::Fork*>(&fork).update_transaction_count();
    benchmark::DoNotOptimize(std::move(fork).into_patch());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_UpdateCountRaw(benchmark::State& state) {
  Fixture f;
  f.pooled_block();
  for (auto _ : state) {
    mdb::Fork fork = f.db->fork();
    {
      CoreSchema<mdb::Fork*> schema(&fork);
      const auto list = schema.block_transactions(Height{1});
      auto pool = schema.transactions_pool();
      std::uint64_t left = 0;
      auto hashes = list.iter();
      while (auto hash = hashes.next()) {
        if (pool.contains(*hash)) {
          pool.remove(*hash);
          ++left;
        }
      }
      auto total = schema.transactions_len_entry();
      total.set(total.get().value_or(0) + list.len());
      auto pooled = schema.transactions_pool_len_entry();
      pooled.set(pooled.get().value_or(0) - left);
    }
    benchmark::DoNotOptimize(std::move(fork).into_patch());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

BENCHMARK(BM_PoolThroughSchema)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateCountThroughSchema)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateCountRaw)->Unit(benchmark::kMicrosecond);

}  // namespace
