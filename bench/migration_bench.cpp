// What a scripted data migration costs, on RocksDB in a temporary directory.
//
// Service "s" has a `ProofMapIndex` "s.map" of 100,000 entries (8-byte keys
// and values).
//
// (a) `ScriptCopy`: a script copying every entry into the migration
//     namespace, from the start of its worker thread to its join (the
//     worker forks, copies, hashes and merges).
// (b) `RawCopy`: the same rows through one plain fork, `into_patch` and
//     `merge`, without a migration.
// (c) `CompletingBlock`: the block that completes the committed migration:
//     `complete_migration`, `flush_migration`, `into_patch`, `merge`.
//
// Each iteration is one whole run; the set-up between runs is not timed.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "tarvel/runtime/dispatcher/migrations.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/migration.h"

namespace {

namespace mdb = tarvel_merkledb;

constexpr std::uint64_t kEntries = 100'000;
const tarvel::Version kStart{1, 0, 0, {}, {}};
const tarvel::Version kEnd{2, 0, 0, {}, {}};

const tarvel::InstanceSpec& service() {
  static const auto spec = tarvel::InstanceSpec::from_raw_parts(
      5, "s", tarvel::ArtifactId::from_raw_parts(0, "bench", kStart));
  return spec;
}

template <typename A>
auto source_map(A access) {
  return mdb::get_proof_map<std::uint64_t, std::uint64_t>(std::move(access), mdb::IndexAddress("s.map"));
}

void merge(mdb::Database& db, mdb::Fork fork) {
  if (!db.merge(std::move(fork).into_patch())) std::abort();
}

// Copies every entry of "s.map" into the migrated "s.map".
tarvel::MigrationScript copy_script() {
  return tarvel::MigrationScript("s-copy", kEnd, [](tarvel::MigrationContext& context)
                                                     -> std::expected<void, tarvel::MigrationScriptError> {
    auto& fork = context.helper.fork();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
    rows.reserve(kEntries);
    {
      const auto source = source_map(&fork);
      auto it = source.iter();
      while (auto entry = it.next()) rows.push_back(*entry);
    }
    auto target = mdb::get_proof_map<std::uint64_t, std::uint64_t>(
        &fork, mdb::IndexAddress("s.map", std::nullopt, true));
    for (const auto& [key, value] : rows) target.put(key, value);
    return {};
  });
}

struct Bench {
  Bench()
      : dir(std::filesystem::temp_directory_path() / ("tarvel_migration_bench_" + std::to_string(::getpid()))),
        db(mdb::RocksDB::into_shared(mdb::RocksDB::open(dir, mdb::DbOptions{}).value())),
        migrations(db) {
    for (std::uint64_t start = 0; start < kEntries; start += 10'000) {
      auto fork = db->fork();
      {
        auto map = source_map(&fork);
        for (std::uint64_t key = start; key < start + 10'000; ++key) map.put(key, key);
      }
      merge(*db, std::move(fork));
    }
  }
  ~Bench() {
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // Runs the copy script to its end; returns its hash.
  tarvel_crypto::Hash run_script() {
    migrations.start(copy_script(), service(), kStart);
    auto status = std::move(*migrations.take("s")).join();
    if (!status.result) std::abort();
    return *status.result;
  }
  void discard_migration() {
    auto fork = db->fork();
    mdb::rollback_migration(fork, "s");
    merge(*db, std::move(fork));
  }

  std::filesystem::path dir;
  std::shared_ptr<mdb::Database> db;
  tarvel::Migrations migrations;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void ScriptCopy(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    b.discard_migration();
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.run_script());
  }
  b.discard_migration();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}

void RawCopy(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto fork = b.db->fork();
      mdb::get_proof_map<std::uint64_t, std::uint64_t>(&fork, mdb::IndexAddress("r.map")).clear();
      merge(*b.db, std::move(fork));
    }
    state.ResumeTiming();
    auto fork = b.db->fork();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
    rows.reserve(kEntries);
    {
      const auto source = source_map(&fork);
      auto it = source.iter();
      while (auto entry = it.next()) rows.push_back(*entry);
    }
    {
      auto target = mdb::get_proof_map<std::uint64_t, std::uint64_t>(&fork, mdb::IndexAddress("r.map"));
      for (const auto& [key, value] : rows) target.put(key, value);
    }
    merge(*b.db, std::move(fork));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}

void CompletingBlock(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    const auto hash = b.run_script();
    {
      auto fork = b.db->fork();
      const tarvel::InstanceMigration migration{
          tarvel::ArtifactId::from_raw_parts(0, "bench", kEnd), kEnd, hash};
      mdb::get_proof_map<std::string, tarvel::InstanceState>(&fork, mdb::IndexAddress(tarvel::INSTANCES))
          .put("s", tarvel::InstanceState{service(), std::nullopt, tarvel::InstanceStatus::migrating(migration),
                                          std::nullopt});
      merge(*b.db, std::move(fork));
    }
    state.ResumeTiming();
    auto fork = b.db->fork();
    if (!tarvel::Schema<mdb::Fork*>(&fork).complete_migration("s")) std::abort();
    mdb::flush_migration(fork, "s");
    merge(*b.db, std::move(fork));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}

}  // namespace

BENCHMARK(ScriptCopy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawCopy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CompletingBlock)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
