// What dispatch adds to a transaction, on RocksDB in a temporary directory.
//
// A test service "s" (id 5) has method 0, which does nothing, and method 1,
// which puts one entry (8-byte key and value) into its `ProofMapIndex`, grown
// to 100,000 entries before the runs.
//
// (a) `Execute/<method>`: 1,000 transactions per fork through the
//     dispatcher, the fork flushed before and after each as block execution
//     does, then `into_patch` and `merge`.
// (b) `RawPuts`: the same puts and flushes through one fork, `into_patch`
//     and `merge`, without the dispatcher.
// (c) `CheckTx/<mode>`: the transaction check without and with a cache,
//     beside a raw `get_instance` over the snapshot.
//
// Items per second are transactions (or puts, or checks) per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel/runtime/dispatcher/dispatcher.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_core_testing/test_runtime.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "service_map.h"

namespace {

namespace mdb = tarvel_merkledb;
using tarvel_bench::service_map;
using tarvel_core_testing::TestRuntime;

constexpr int kBatch = 1000;
constexpr std::uint64_t kGrown = 100'000;
constexpr tarvel::InstanceId kService = 5;

tarvel_crypto::KeyPair keys() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 1;
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

// The database with service "s" started and its map grown, made once.
struct Bench {
  Bench()
      : dir(std::filesystem::temp_directory_path() / ("tarvel_dispatcher_bench_" + std::to_string(::getpid()))),
        db(open(dir)),
        blockchain(db, keys(), tarvel::api_channel<tarvel::Verified<tarvel::AnyTx>>(1).first) {
    auto [instance, runtime] = TestRuntime::create(0);
    runtime->services[kService].methods[0] = [](tarvel::ExecutionContext&, tarvel_crypto::ByteSpan) {
      return tarvel::CallResult{};
    };
    // Each call puts the next new key, from the counter the raw puts share.
    runtime->services[kService].methods[1] = [this](tarvel::ExecutionContext& context, tarvel_crypto::ByteSpan) {
      const std::uint64_t key = next_key++;
      service_map(context.service_data()).put(key, key);
      return tarvel::CallResult{};
    };
    std::vector<tarvel::RuntimeInstance> runtimes;
    runtimes.push_back(std::move(instance));
    dispatcher = std::make_unique<tarvel::Dispatcher>(blockchain, std::move(runtimes));

    const auto artifact = tarvel::ArtifactId::from_raw_parts(0, "bench", tarvel::Version{1, 0, 0, {}, {}});
    auto fork = db->fork();
    dispatcher->add_builtin_artifact(fork, artifact, {});
    (void)dispatcher->add_builtin_service(fork, tarvel::InstanceSpec::from_raw_parts(kService, "s", artifact), {});
    (void)db->merge(dispatcher->start_builtin_instances(std::move(fork)));

    tarvel_bench::grow_service_map(*db, "s", kGrown);
    next_key = kGrown;
  }
  ~Bench() {
    dispatcher.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  static std::shared_ptr<mdb::Database> open(const std::filesystem::path& path) {
    std::filesystem::remove_all(path);
    return mdb::RocksDB::into_shared(mdb::RocksDB::open(path, mdb::DbOptions{}).value());
  }

  tarvel::Verified<tarvel::AnyTx> tx(std::uint32_t method, std::vector<std::uint8_t> arguments) const {
    const auto pair = keys();
    return tarvel::Verified<tarvel::AnyTx>::from_value(tarvel::AnyTx{{kService, method}, std::move(arguments)},
                                                      pair.public_key(), pair.secret_key());
  }

  std::filesystem::path dir;
  std::shared_ptr<mdb::Database> db;
  tarvel::Blockchain blockchain;
  std::unique_ptr<tarvel::Dispatcher> dispatcher;
  std::uint64_t next_key = 0;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void Execute(benchmark::State& state) {
  auto& b = bench();
  const auto method = static_cast<std::uint32_t>(state.range(0));
  const auto transaction = b.tx(method, {});
  const auto hash = transaction.object_hash();
  for (auto _ : state) {
    auto fork = b.db->fork();
    for (int i = 0; i < kBatch; ++i) {
      fork.flush();
      auto result = b.dispatcher->execute(fork, hash, static_cast<std::uint32_t>(i), transaction);
      if (!result) state.SkipWithError("execute failed");
      fork.flush();
    }
    if (!b.db->merge(std::move(fork).into_patch())) state.SkipWithError("merge failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(Execute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void RawPuts(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    auto fork = b.db->fork();
    for (int i = 0; i < kBatch; ++i) {
      fork.flush();
      const std::uint64_t key = b.next_key++;
      service_map(mdb::Prefixed<mdb::Fork*>("s", &fork)).put(key, key);
      fork.flush();
    }
    if (!b.db->merge(std::move(fork).into_patch())) state.SkipWithError("merge failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(RawPuts)->Unit(benchmark::kMillisecond)->UseRealTime();

void CheckTx(benchmark::State& state) {
  auto& b = bench();
  const auto transaction = b.tx(0, {});
  const auto snapshot = b.db->snapshot();
  tarvel::TxCheckCache cache;
  const int mode = static_cast<int>(state.range(0));
  for (auto _ : state) {
    switch (mode) {
      case 0:
        benchmark::DoNotOptimize(tarvel::Dispatcher::check_tx(*snapshot, transaction));
        break;
      case 1:
        benchmark::DoNotOptimize(tarvel::Dispatcher::check_tx(*snapshot, transaction, &cache));
        break;
      default:
        benchmark::DoNotOptimize(tarvel::for_dispatcher(*snapshot).get_instance(kService));
        break;
    }
  }
  state.SetLabel(mode == 0 ? "uncached" : mode == 1 ? "cached" : "raw get_instance");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CheckTx)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
