// What block execution and commit add to a block's own writes, on RocksDB in
// a temporary directory.
//
// Genesis with one validator and a test service "s" (id 5) whose method puts
// one entry (8-byte key and value, the key taken from the arguments) into
// its `ProofMapIndex`, grown to 100,000 entries before the runs. The
// transactions are signed beforehand and handed over through the in-memory
// cache; no precommits; trace logging off.
//
// (a) `CreatePatch/1`: `create_patch` + `commit` of blocks of 1,000
//     transactions, the state hash included; `CreatePatch/0` builds the
//     block alone (the patch is dropped), for the split between execution
//     and commit.
// (b) `RawRows/1`: per transaction the same rows (the service's entry, the
//     body, the block's list entry, the location) through one fork, then
//     `into_patch` and `merge`; `RawRows/0` stops after `into_patch`.
//
// Items per second are transactions per second.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "tarvel/blockchain/builder.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel/blockchain/tx_pool.h"
#include "tarvel_core_testing/test_runtime.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "service_map.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel_bench::service_map;
using tarvel_core_testing::TestRuntime;
using Tx = tarvel::Verified<tarvel::AnyTx>;

constexpr std::size_t kBlock = 1000;
constexpr std::uint64_t kGrown = 100'000;
constexpr int kBlocksPerRun = 8;
constexpr tarvel::InstanceId kService = 5;

tarvel_crypto::KeyPair keys(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

struct Bench {
  Bench() : dir(std::filesystem::temp_directory_path() / ("tarvel_blockchain_bench_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir);
    db = mdb::RocksDB::into_shared(mdb::RocksDB::open(dir, mdb::DbOptions{}).value());
    auto state = std::make_shared<TestRuntime::State>();
    state->services[kService].methods[0] = [](tarvel::ExecutionContext& context, tarvel_crypto::ByteSpan arguments) {
      const std::uint64_t key = *mdb::from_bytes<std::uint64_t>(arguments);
      service_map(context.service_data()).put(key, key);
      return tarvel::CallResult{};
    };
    const auto validator = keys(1);
    const auto config = tarvel::ConsensusConfig{}.with_validator_keys(
        {tarvel::ValidatorKeys{keys(3).public_key(), validator.public_key()}});
    const auto artifact = tarvel::ArtifactId::from_raw_parts(0, "bench", tarvel::Version{1, 0, 0, {}, {}});
    auto genesis = tarvel::GenesisConfigBuilder(config)
                       .with_artifact(artifact)
                       .with_instance(tarvel::InstanceInitParams::create(kService, "s", artifact))
                       .build();
    blockchain.emplace(
        tarvel::BlockchainBuilder(tarvel::Blockchain(db, validator, tarvel::api_channel<Tx>(1).first))
            .with_runtime(tarvel::RuntimeInstance(std::uint32_t{0}, std::make_unique<TestRuntime>(state)))
            .with_genesis_config(std::move(genesis))
            .build());
    tarvel_bench::grow_service_map(*db, "s", kGrown);
    next_key = kGrown;
  }
  ~Bench() {
    blockchain.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // The next block's transactions, each putting a new key, and their hashes.
  std::pair<tarvel::InMemoryTxCache, std::vector<tarvel_crypto::Hash>> next_block() {
    const auto author = keys(2);
    tarvel::InMemoryTxCache cache;
    std::vector<tarvel_crypto::Hash> hashes;
    for (std::size_t i = 0; i < kBlock; ++i) {
      auto tx = Tx::from_value(tarvel::AnyTx{{kService, 0}, mdb::to_bytes(next_key++)}, author.public_key(),
                               author.secret_key());
      hashes.push_back(tx.object_hash());
      cache.insert(std::move(tx));
    }
    return {std::move(cache), std::move(hashes)};
  }

  std::filesystem::path dir;
  std::shared_ptr<mdb::Database> db;
  std::optional<tarvel::BlockchainMut> blockchain;
  std::uint64_t next_key = 0;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

// Arg 1: `create_patch` + `commit`; arg 0: `create_patch` alone.
void CreatePatch(benchmark::State& state) {
  auto& b = bench();
  const bool commit = state.range(0) == 1;
  std::uint64_t epoch = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto [cache, hashes] = b.next_block();
    state.ResumeTiming();
    auto patch = b.blockchain->create_patch(
        tarvel::BlockParams::with_contents(std::span<const tarvel_crypto::Hash>(hashes), tarvel::ValidatorId{0},
                                           tarvel::Height{epoch++}),
        cache);
    if (commit && !b.blockchain->commit(std::move(patch), {})) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(CreatePatch)->Arg(1)->Arg(0)->Iterations(kBlocksPerRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void RawRows(benchmark::State& state) {
  auto& b = bench();
  std::uint64_t height = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    auto [cache, hashes] = b.next_block();
    state.ResumeTiming();
    auto fork = b.db->fork();
    {
      tarvel::CoreSchema<mdb::Fork*> schema(&fork);
      auto map = service_map(mdb::Prefixed<mdb::Fork*>("s", &fork));
      auto bodies = schema.transactions();
      auto list = schema.block_transactions(tarvel::Height{height});
      auto locations = schema.transactions_locations();
      std::uint32_t position = 0;
      for (const auto& [hash, tx] : cache.entries) {
        const std::uint64_t key = *mdb::from_bytes<std::uint64_t>(tx.inner().arguments);
        map.put(key, key);
        bodies.put(hash, tx);
        list.push(hash);
        locations.put(hash, tarvel::TxLocation{tarvel::Height{height}, position++});
      }
    }
    ++height;
    auto patch = std::move(fork).into_patch();
    if (state.range(0) == 1 && !b.db->merge(std::move(patch))) state.SkipWithError("merge failed");
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(RawRows)->Arg(1)->Arg(0)->Iterations(kBlocksPerRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
