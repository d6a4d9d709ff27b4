// The simulated network: safety after every event of every seed, liveness
// while a quorum is honest and connected.

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tarvel_node_testing/simulation.h"

namespace {

using namespace std::chrono_literals;
using tarvel_node_testing::Simulation;
using tarvel_node_testing::SimulationOptions;

// CI runs the first seeds; NODE_SIMULATION_SEEDS=<count> runs a longer sweep.
std::uint64_t seed_count(std::uint64_t ci) {
  if (const char* text = std::getenv("NODE_SIMULATION_SEEDS")) return std::strtoull(text, nullptr, 10);
  return ci;
}

struct Scenario {
  std::string name;
  std::size_t validators;
  std::uint64_t min_delay_ms;
  std::uint64_t max_delay_ms;
  double duplicate;
  std::size_t stopped;
  double skip;
};

class SimulationLiveness : public ::testing::TestWithParam<Scenario> {};

TEST_P(SimulationLiveness, QuorumKeepsCommittingAndNothingConflicts) {
  const auto& scenario = GetParam();
  for (std::uint64_t seed = 1; seed <= seed_count(3); ++seed) {
    SimulationOptions options;
    options.validators = scenario.validators;
    options.seed = seed;
    options.min_delay_ms = scenario.min_delay_ms;
    options.max_delay_ms = scenario.max_delay_ms;
    options.duplicate_probability = scenario.duplicate;
    options.skip_probability = scenario.skip;
    Simulation sim(options);
    sim.start();
    for (std::size_t i = 0; i < scenario.stopped; ++i) sim.stop_node(scenario.validators - 1 - i);
    // Transactions reach only peers whose `Connect` is known, and answering
    // transaction requests is not the handler's yet: submit once connected.
    sim.run_for(1000ms);
    for (std::uint64_t t = 0; t < 20; ++t) {
      sim.submit(t % (scenario.validators - scenario.stopped), tarvel_node_testing::service_tx(0, seed * 100 + t));
    }
    const std::size_t quorum = scenario.validators - scenario.stopped;
    std::uint64_t last = 0;
    for (int phase = 0; phase < 3; ++phase) {
      const bool rose = sim.run_while_not([&] { return sim.quorum_height(quorum) > last; }, 60s);
      ASSERT_TRUE(rose) << "seed " << seed << ": stuck at height " << last;
      last = sim.quorum_height(quorum);
    }
    ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
    EXPECT_GT(sim.committed_transactions(0), 0u) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Networks, SimulationLiveness,
    ::testing::Values(Scenario{"Four", 4, 0, 0, 0, 0, 0}, Scenario{"FourDelayed", 4, 5, 400, 0.1, 0, 0},
                      Scenario{"FourOneStopped", 4, 5, 200, 0.1, 1, 0}, Scenario{"FourSkips", 4, 0, 50, 0, 0, 0.3},
                      Scenario{"Seven", 7, 0, 0, 0, 0, 0}, Scenario{"SevenDelayed", 7, 5, 400, 0.1, 0, 0},
                      Scenario{"SevenTwoStopped", 7, 5, 200, 0.1, 2, 0}),
    [](const auto& info) { return info.param.name; });

// Safety under every fault at once: losses, partitions that heal, nodes
// stopped and restarted on their databases, one equivocating validator.
struct FaultScenario {
  std::string name;
  std::size_t validators;
  double drop;
  bool equivocator;
  bool restarts;
  bool partitions;
};

class SimulationSafety : public ::testing::TestWithParam<FaultScenario> {};

TEST_P(SimulationSafety, NoConflictingCommitsOrVotes) {
  const auto& scenario = GetParam();
  for (std::uint64_t seed = 1; seed <= seed_count(3); ++seed) {
    SimulationOptions options;
    options.validators = scenario.validators;
    options.seed = seed;
    options.min_delay_ms = 0;
    options.max_delay_ms = 300;
    options.drop_probability = scenario.drop;
    options.duplicate_probability = 0.1;
    options.skip_probability = 0.2;
    if (scenario.equivocator) options.equivocator = 1;
    Simulation sim(options);
    sim.start();
    std::mt19937_64 faults(seed);
    std::uint64_t nonce = seed * 10000;
    for (int phase = 0; phase < 12; ++phase) {
      for (int t = 0; t < 5; ++t) {
        const auto target = faults() % scenario.validators;
        if (sim.is_running(target)) sim.submit(target, tarvel_node_testing::service_tx(faults() % 2, nonce++));
      }
      const auto victim = faults() % scenario.validators;
      if (scenario.restarts && phase % 3 == 1 && sim.is_running(victim)) sim.stop_node(victim);
      if (scenario.partitions && phase % 4 == 2) {
        std::vector<std::size_t> left, right;
        for (std::size_t i = 0; i < scenario.validators; ++i) (faults() % 2 ? left : right).push_back(i);
        sim.partition({left, right});
      }
      sim.run_for(std::chrono::milliseconds(500 + faults() % 4000));
      if (scenario.partitions && phase % 4 == 3) sim.heal();
      if (scenario.restarts && phase % 3 == 2) {
        for (std::size_t i = 0; i < scenario.validators; ++i) {
          if (!sim.is_running(i)) sim.restart_node(i);
        }
      }
      ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimulationSafety,
    ::testing::Values(FaultScenario{"FourLossy", 4, 0.2, false, false, false},
                      FaultScenario{"FourRestarts", 4, 0.05, false, true, false},
                      FaultScenario{"FourPartitions", 4, 0.05, false, false, true},
                      FaultScenario{"FourEquivocator", 4, 0.05, true, false, false},
                      FaultScenario{"FourEverything", 4, 0.1, true, true, true},
                      FaultScenario{"SevenEverything", 7, 0.1, true, true, true}),
    [](const auto& info) { return info.param.name; });

// Progress with an equivocator can need the answers to vote requests, which
// the handler does not give yet; what must hold is that nobody stops.
TEST(SimulationSafety, EquivocatorStopsNoHonestNode) {
  for (std::uint64_t seed = 1; seed <= seed_count(3); ++seed) {
    SimulationOptions options;
    options.seed = seed;
    options.max_delay_ms = 50;
    options.equivocator = 0;
    Simulation sim(options);
    sim.start();
    sim.run_for(120s);
    for (std::size_t i = 0; i < sim.size(); ++i) EXPECT_TRUE(sim.is_running(i)) << "seed " << seed << ", node " << i;
    ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
  }
}

// Nodes crash inside a step, at a merge drawn per crash (a cache write, a
// flush, the block itself), and restart on exactly what their store holds:
// no honest node contradicts itself or another.
TEST(SimulationStoreCrashes, NodesDyingAtAnyMergeRestartSafely) {
  for (std::uint64_t seed = 1; seed <= seed_count(3); ++seed) {
    SimulationOptions options;
    options.seed = seed;
    options.min_delay_ms = 5;
    options.max_delay_ms = 200;
    options.failing_stores = true;
    Simulation sim(options);
    sim.start();
    sim.run_for(1000ms);
    for (std::uint64_t t = 0; t < 12; ++t) sim.submit(t % 4, tarvel_node_testing::service_tx(0, seed * 100 + t));
    std::mt19937_64 random(seed);
    for (int crash = 0; crash < 6; ++crash) {
      const std::size_t victim = random() % 4;
      sim.fail_store_at(victim, 1 + random() % 8);
      // Without block sync the chain can stall after a crash, and then the
      // node may never reach that merge: it is restarted all the same.
      sim.run_while_not([&] { return !sim.is_running(victim); }, 20s);
      ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
      sim.run_for(300ms);
      sim.restart_node(victim);
      ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
    }
    EXPECT_GT(sim.store_crashes(), 0u) << "seed " << seed;
    // A node that died before a block the others committed cannot fetch it
    // yet (block sync is not the handler's), so only safety is checked on.
    sim.run_for(10s);
    ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
  }
}

}  // namespace
