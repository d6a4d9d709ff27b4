// The simulated network: safety after every event of every seed, liveness
// while a quorum is honest and connected.

#include <cstdlib>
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

}  // namespace
