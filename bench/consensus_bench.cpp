// Consensus cost: four simulated validators at zero network delay.
//
// Committed transactions per second of real CPU, real CPU per committed
// empty block (virtual time per block shown apart), and beside them the cost
// of checking the same transactions' signatures alone. Apart from these, how
// fast a validator that was down catches up over a network with delays:
// blocks per second of virtual time.

#include <benchmark/benchmark.h>

#include "tarvel_node_testing/simulation.h"

namespace {

using namespace std::chrono_literals;
using tarvel_node_testing::Simulation;
using tarvel_node_testing::SimulationOptions;

constexpr std::size_t kTransactions = 2000;

std::vector<tarvel::Verified<tarvel::AnyTx>> signed_transactions(std::size_t count, std::uint64_t base) {
  std::vector<tarvel::Verified<tarvel::AnyTx>> txs;
  txs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) txs.push_back(tarvel_node_testing::service_tx(0, base + i));
  return txs;
}

void BM_CommittedTransactions(benchmark::State& state) {
  std::uint64_t base = 0;
  std::uint64_t committed = 0;
  std::uint64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto txs = signed_transactions(kTransactions, base);
    base += kTransactions;
    SimulationOptions options;
    Simulation sim(options);
    sim.start();
    sim.run_for(100ms);
    state.ResumeTiming();
    for (std::size_t i = 0; i < txs.size(); ++i) sim.submit(i % 4, std::move(txs[i]));
    sim.run_while_not([&] { return sim.committed_transactions(0) >= kTransactions; }, 600s);
    committed += sim.committed_transactions(0);
    messages += sim.messages_sent();
  }
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(committed), benchmark::Counter::kIsRate);
  state.counters["messages/tx"] = static_cast<double>(messages) / static_cast<double>(committed);
}
BENCHMARK(BM_CommittedTransactions)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_EmptyBlock(benchmark::State& state) {
  SimulationOptions options;
  Simulation sim(options);
  sim.start();
  std::uint64_t blocks = 0;
  const auto started = sim.now();
  for (auto _ : state) {
    const auto target = sim.committed_height(0) + 1;
    sim.run_while_not([&] { return sim.committed_height(0) >= target; }, 60s);
    ++blocks;
  }
  state.counters["virtual_ms/block"] =
      std::chrono::duration<double, std::milli>(sim.now() - started).count() / static_cast<double>(blocks);
}
BENCHMARK(BM_EmptyBlock)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// A validator stopped while the others commit `kLag` blocks, restarted: the
// blocks it fetches per second of virtual time until it has the height the
// others had at its restart (its first statuses included), over a network
// that delays every message by 10 to 30 ms.
constexpr std::uint64_t kLag = 300;

void BM_CatchUp(benchmark::State& state) {
  std::uint64_t blocks = 0;
  double virtual_seconds = 0;
  std::uint64_t seed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SimulationOptions options;
    options.seed = ++seed;
    options.min_delay_ms = 10;
    options.max_delay_ms = 30;
    Simulation sim(options);
    sim.start();
    sim.run_for(1000ms);
    sim.stop_node(3);
    const auto from = sim.committed_height(0);
    if (!sim.run_while_not([&] { return sim.quorum_height(3) >= from + kLag; }, 3600s)) {
      state.SkipWithError("the others did not commit the lag");
      return;
    }
    const auto target = sim.quorum_height(3);
    const auto behind = target - sim.committed_height(3);
    state.ResumeTiming();
    sim.restart_node(3);
    const auto started = sim.now();
    if (!sim.run_while_not([&] { return sim.committed_height(3) >= target; }, 3600s)) {
      state.SkipWithError("the restarted validator did not catch up");
      return;
    }
    blocks += behind;
    virtual_seconds += std::chrono::duration<double>(sim.now() - started).count();
  }
  state.counters["blocks/virtual_s"] = static_cast<double>(blocks) / virtual_seconds;
}
BENCHMARK(BM_CatchUp)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

// The signature checks alone: one per transaction.
void BM_VerifyTransactions(benchmark::State& state) {
  const auto txs = signed_transactions(kTransactions, 0);
  for (auto _ : state) {
    for (const auto& tx : txs) {
      benchmark::DoNotOptimize(tarvel_crypto::verify(tx.raw().signature, tx.raw().payload, tx.raw().author));
    }
  }
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kTransactions),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyTransactions)->Unit(benchmark::kMillisecond);

}  // namespace
