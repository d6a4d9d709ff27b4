// The simulated network: safety after every event of every seed, liveness
// while a quorum is honest and connected, and recovery once faults end.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tarvel/blockchain/schema.h"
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
    if (scenario.equivocator) options.equivocators = {1};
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

// An equivocator stops no honest node, and the honest ones keep committing.
TEST(SimulationSafety, EquivocatorStopsNoHonestNode) {
  for (std::uint64_t seed = 1; seed <= seed_count(3); ++seed) {
    SimulationOptions options;
    options.seed = seed;
    options.max_delay_ms = 50;
    options.equivocators = {0};
    Simulation sim(options);
    sim.start();
    ASSERT_TRUE(sim.run_while_not([&] { return sim.honest_heights().first >= 5; }, 120s)) << "seed " << seed;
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
      // A node may not reach that merge before the others move on: it is
      // restarted all the same.
      sim.run_while_not([&] { return !sim.is_running(victim); }, 20s);
      ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
      sim.run_for(300ms);
      sim.restart_node(victim);
      ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
    }
    EXPECT_GT(sim.store_crashes(), 0u) << "seed " << seed;
    // Every node, whatever block it died before, catches up with the others.
    const auto target = sim.honest_heights().second;
    ASSERT_TRUE(sim.run_while_not([&] { return sim.honest_heights().first >= target + 1; }, 60s))
        << "seed " << seed << ": heights " << sim.honest_heights().first << ".." << sim.honest_heights().second;
    ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
  }
}

// A partition that cuts connections closes them on both sides; connect
// attempts across it fail after a paced delay, never at once; healing lets
// the next attempt through and both sides know each other again.
TEST(SimulationNetwork, CutPartitionDisconnectsAndHealingReconnects) {
  auto events_while_parted = [](bool cut, bool check) {
    SimulationOptions options;
    options.max_delay_ms = 20;
    Simulation sim(options);
    sim.start();
    sim.run_for(500ms);
    auto knows = [&](std::size_t a, std::size_t b) {
      return sim.node(a)->state().peers().contains(tarvel_node_testing::validator_keys(b).consensus_pk());
    };
    for (std::size_t a = 0; a < 4; ++a) {
      for (std::size_t b = 0; b < 4; ++b) {
        if (a != b) {
          EXPECT_TRUE(knows(a, b)) << a << " " << b;
        }
      }
    }
    sim.partition({{0, 1}, {2, 3}}, cut);
    sim.run_for(1ms);
    if (check) {
      EXPECT_FALSE(knows(0, 2));
      EXPECT_FALSE(knows(2, 0));
      EXPECT_FALSE(knows(3, 1));
      EXPECT_TRUE(knows(0, 1));
      EXPECT_TRUE(knows(2, 3));
    }
    const auto before = sim.events_handled();
    sim.run_for(10s);
    const auto events = sim.events_handled() - before;
    if (check) {
      EXPECT_FALSE(knows(1, 3));
      sim.heal();
      EXPECT_TRUE(sim.run_while_not(
          [&] { return knows(0, 2) && knows(2, 0) && knows(1, 3) && knows(3, 1) && knows(0, 3) && knows(2, 1); }, 2s));
    }
    EXPECT_TRUE(sim.violations().empty());
    return events;
  };
  const auto cut = events_while_parted(true, true);
  const auto kept = events_while_parted(false, false);
  // Each of the 8 directed pairs across the cut tries about once per
  // `connect_retry_ms`: no attempt loop at zero virtual time.
  EXPECT_GT(cut, kept);
  EXPECT_LE(cut - kept, 8u * (10000 / 500 + 1));
}

// The simulated network lets through what the transport lets through: a
// message longer than 104 bytes and at most `max_message_len`. A refused
// message is a violation, so an oversized answer fails a run.
TEST(SimulationNetwork, TransportLimitsRefuseAndReport) {
  const std::pair<std::size_t, bool> lens[] = {{0, false}, {104, false}, {105, true}, {1000, true}, {1001, false}};
  for (const auto& [len, accepted] : lens) {
    EXPECT_EQ(tarvel_node_testing::transport_accepts(len, 1000), accepted) << len;
  }

  // Proposes of a hundred transactions do not fit in 1000 bytes.
  SimulationOptions options;
  options.config.max_message_len = 1000;
  Simulation sim(options);
  sim.start();
  sim.run_for(500ms);
  EXPECT_EQ(sim.messages_refused(), 0u);
  for (std::uint64_t t = 0; t < 100; ++t) sim.submit(0, tarvel_node_testing::service_tx(0, t));
  sim.run_for(10s);
  EXPECT_GT(sim.messages_refused(), 0u);
  ASSERT_FALSE(sim.violations().empty());
  EXPECT_NE(sim.violations().front().find("which the transport refuses"), std::string::npos) << sim.violations().front();
}

// The same options and seed replay the same run, faults included.
TEST(SimulationNetwork, ASeedReplaysExactly) {
  auto run = [] {
    SimulationOptions options;
    options.seed = 11;
    options.max_delay_ms = 300;
    options.late_probability = 0.05;
    options.late_delay_ms = 6000;
    options.drop_probability = 0.2;
    options.duplicate_probability = 0.1;
    options.skip_probability = 0.2;
    options.equivocators = {1};
    Simulation sim(options);
    sim.start();
    for (std::uint64_t t = 0; t < 5; ++t) sim.submit(t % 4, tarvel_node_testing::service_tx(0, t));
    sim.partition({{0}, {1, 2, 3}}, true);
    sim.run_for(5s);
    sim.stop_node(2);
    sim.heal();
    sim.run_for(5s);
    sim.restart_node(2);
    sim.run_for(20s);
    std::vector<std::uint64_t> outcome{sim.events_handled(), sim.messages_sent()};
    for (std::size_t i = 0; i < 4; ++i) outcome.push_back(sim.committed_height(i));
    auto snapshot = sim.database(0)->snapshot();
    return std::pair{outcome,
                     tarvel::SnapshotSchema(snapshot.get()).last_block().object_hash()};
  };
  const auto first = run();
  EXPECT_EQ(run(), first);
  EXPECT_GT(first.first[2], 0u);
}

// ---- Faulty validators ------------------------------------------------------------

// One faulty validator of four (two of seven) alters what its handler sends:
// every safety check holds after every event, no honest node stops, and the
// honest ones keep committing.
struct ByzantineScenario {
  std::string name;
  std::size_t validators;
  tarvel_node_testing::ByzantineBehaviour behaviour;
  std::vector<std::size_t> faulty;
  double drop;
  std::uint32_t txs_block_limit;
};

void PrintTo(const ByzantineScenario& scenario, std::ostream* os) { *os << scenario.name; }

class SimulationByzantine : public ::testing::TestWithParam<ByzantineScenario> {};

TEST_P(SimulationByzantine, HonestNodesStaySafeAndKeepCommitting) {
  const auto& scenario = GetParam();
  for (std::uint64_t seed = 1; seed <= seed_count(2); ++seed) {
    SimulationOptions options;
    options.validators = scenario.validators;
    options.config = tarvel_node_testing::consensus_config(scenario.validators);
    options.config.txs_block_limit = scenario.txs_block_limit;
    options.seed = seed;
    options.max_delay_ms = 300;
    options.drop_probability = scenario.drop;
    options.duplicate_probability = 0.05;
    options.skip_probability = 0.1;
    for (const auto index : scenario.faulty) options.byzantine[index] = scenario.behaviour;
    Simulation sim(options);
    sim.start();
    std::mt19937_64 faults(seed);
    std::uint64_t nonce = seed * 10000;
    for (int phase = 0; phase < 8; ++phase) {
      for (int t = 0; t < 6; ++t) {
        sim.submit(faults() % scenario.validators, tarvel_node_testing::service_tx(faults() % 2, nonce++));
      }
      sim.run_for(std::chrono::milliseconds(500 + faults() % 3000));
      ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
    }
    sim.set_network(0, 50, 0, 0);
    const auto target = sim.honest_heights().second + 2;
    ASSERT_TRUE(sim.run_while_not([&] { return sim.honest_heights().first >= target; }, 300s))
        << "seed " << seed << "\n" << sim.describe();
    ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
    EXPECT_GT(sim.altered_messages(), 0u) << "seed " << seed;
  }
}

tarvel_node_testing::ByzantineBehaviour behaviour(void (*set)(tarvel_node_testing::ByzantineBehaviour&)) {
  tarvel_node_testing::ByzantineBehaviour b;
  set(b);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimulationByzantine,
    ::testing::Values(
        ByzantineScenario{"MisnamedPrecommits", 4, behaviour([](auto& b) { b.misnamed_precommits = true; }), {1}, 0.05,
                          1000},
        ByzantineScenario{"ImpossibleProposes", 4, behaviour([](auto& b) { b.bad_proposes = true; }), {1}, 0.05, 3},
        ByzantineScenario{"ProposeFlood", 4, behaviour([](auto& b) { b.extra_proposes = 12; }), {1}, 0.05, 1000},
        ByzantineScenario{"SplitVotes", 4, behaviour([](auto& b) { b.split_votes = true; }), {1}, 0.1, 1000},
        ByzantineScenario{"GarbageAndForgeries", 4, behaviour([](auto& b) { b.garbage = true; }), {1}, 0.05, 1000},
        ByzantineScenario{"RequestFlood", 4, behaviour([](auto& b) { b.request_flood = 3; }), {1}, 0.05, 1000},
        ByzantineScenario{"StopsReading", 4, behaviour([](auto& b) { b.deaf = true; }), {1}, 0.05, 1000},
        ByzantineScenario{"SevenEverything", 7, behaviour([](auto& b) {
                            b.misnamed_precommits = true;
                            b.bad_proposes = true;
                            b.extra_proposes = 6;
                            b.split_votes = true;
                            b.garbage = true;
                            b.request_flood = 1;
                          }),
                          {1, 4}, 0.05, 4}),
    [](const auto& info) { return info.param.name; });

// ---- Kills around the transaction-cache flush --------------------------------------

// Honest validators are killed right after signing a precommit, before, at
// or after the next flush of their transaction cache, and restarted on what
// their store holds, under each flush strategy; one faulty validator splits
// its votes so that locks without commits are common. No honest validator
// prevotes against a propose it precommitted, restarts included.
struct KillScenario {
  std::string name;
  tarvel_node::FlushPoolStrategy flush;
};

void PrintTo(const KillScenario& scenario, std::ostream* os) { *os << scenario.name; }

class SimulationKills : public ::testing::TestWithParam<KillScenario> {};

TEST_P(SimulationKills, LocksOutliveKillsUnderEveryFlushStrategy) {
  const auto& scenario = GetParam();
  for (std::uint64_t seed = 1; seed <= seed_count(2); ++seed) {
    SimulationOptions options;
    options.seed = seed;
    options.flush_pool_strategy = scenario.flush;
    options.max_delay_ms = 400;
    options.drop_probability = 0.1;
    options.skip_probability = 0.1;
    options.byzantine[3].split_votes = true;
    options.kill_after_precommit_probability = 0.3;
    options.kill_delay_ms = 40;
    options.restart_after_ms = 300;
    Simulation sim(options);
    sim.start();
    std::mt19937_64 faults(seed);
    std::uint64_t nonce = seed * 10000;
    for (int phase = 0; phase < 10; ++phase) {
      for (int t = 0; t < 4; ++t) sim.submit(faults() % 4, tarvel_node_testing::service_tx(0, nonce++));
      sim.run_for(std::chrono::milliseconds(500 + faults() % 3000));
      ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
    }
    EXPECT_GT(sim.kills(), 0u) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Flushes, SimulationKills,
                         ::testing::Values(KillScenario{"Never", tarvel_node::FlushPoolStrategy::never()},
                                           KillScenario{"Timeout", tarvel_node::FlushPoolStrategy::timeout(20)},
                                           KillScenario{"Immediate", tarvel_node::FlushPoolStrategy::immediate()}),
                         [](const auto& info) { return info.param.name; });

// ---- Recovery -------------------------------------------------------------------

// While faults last (losses up to 30 %, duplicates, a share of messages
// delayed beyond a round,
// partitions that cut connections or not, restarts, equivocators) only
// safety is asked. Once the last fault ends, every honest running validator
// reaches the highest honest height within `RECOVERY_ROUNDS` rounds of
// `first_round_timeout` of virtual time, and the heights keep rising.
constexpr std::uint64_t RECOVERY_ROUNDS = 40;

struct RecoveryScenario {
  std::string name;
  std::size_t validators;
  double drop;
  // The share of messages delayed beyond a round (up to 2 rounds).
  double late;
  std::vector<std::size_t> equivocators;
  bool restarts;
  bool partitions;
};

class SimulationRecovery : public ::testing::TestWithParam<RecoveryScenario> {};

// Groups of a partition: a drawn minority of at most f against the rest,
// or two against two for four validators.
std::vector<std::vector<std::size_t>> draw_partition(std::size_t n, std::mt19937_64& random) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  const std::size_t f = (n - 1) / 3;
  const std::size_t side = n == 4 && random() % 2 ? 2 : 1 + random() % f;
  return {std::vector<std::size_t>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(side)),
          std::vector<std::size_t>(order.begin() + static_cast<std::ptrdiff_t>(side), order.end())};
}

TEST_P(SimulationRecovery, HonestValidatorsCatchUpOnceFaultsEnd) {
  const auto& scenario = GetParam();
  const auto config = tarvel_node_testing::consensus_config(scenario.validators);
  const auto bound = std::chrono::milliseconds(RECOVERY_ROUNDS * config.first_round_timeout);
  std::chrono::milliseconds longest{0};
  std::uint64_t widest = 0;
  std::uint64_t highest = 0;
  for (std::uint64_t seed = 1; seed <= seed_count(3); ++seed) {
    SimulationOptions options;
    options.validators = scenario.validators;
    options.seed = seed;
    options.max_delay_ms = 300;
    options.late_probability = scenario.late;
    options.late_delay_ms = 2 * config.first_round_timeout;
    options.drop_probability = scenario.drop;
    options.duplicate_probability = 0.1;
    options.skip_probability = 0.2;
    options.equivocators = scenario.equivocators;
    Simulation sim(options);
    sim.start();
    std::mt19937_64 faults(seed);
    std::uint64_t nonce = seed * 10000;
    for (int phase = 0; phase < 16; ++phase) {
      for (int t = 0; t < 5; ++t) {
        const auto target = faults() % scenario.validators;
        if (sim.is_running(target)) sim.submit(target, tarvel_node_testing::service_tx(faults() % 2, nonce++));
      }
      if (scenario.partitions && phase % 3 == 0) {
        sim.partition(draw_partition(scenario.validators, faults), faults() % 2 == 0);
      }
      if (scenario.partitions && phase % 3 == 2) sim.heal();
      const auto victim = faults() % scenario.validators;
      if (scenario.restarts && phase % 4 == 1 && sim.is_running(victim)) sim.stop_node(victim);
      if (scenario.restarts && phase % 4 == 3) {
        for (std::size_t i = 0; i < scenario.validators; ++i) {
          if (!sim.is_running(i)) sim.restart_node(i);
        }
      }
      sim.run_for(std::chrono::milliseconds(500 + faults() % 4000));
      ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
    }

    // The last fault ends.
    sim.heal();
    for (std::size_t i = 0; i < scenario.validators; ++i) {
      if (!sim.is_running(i)) sim.restart_node(i);
    }
    sim.set_network(0, 50, 0, 0);
    const auto [lowest, target] = sim.honest_heights();
    const auto ended = sim.now();
    ASSERT_TRUE(sim.run_while_not([&] { return sim.honest_heights().first >= target; }, bound))
        << "seed " << seed << ": heights " << sim.honest_heights().first << ".." << sim.honest_heights().second
        << ", target " << target << "\n" << sim.describe();
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(sim.now() - ended));
    widest = std::max(widest, target - lowest);
    highest = std::max(highest, target);
    ASSERT_TRUE(sim.run_while_not([&] { return sim.honest_heights().first >= target + 2; }, bound))
        << "seed " << seed << ": stuck at " << sim.honest_heights().first;
    ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
    EXPECT_EQ(sim.messages_refused(), 0u);
  }
  std::cout << scenario.name << ": longest catch-up " << longest.count() << " ms of virtual time, widest gap "
            << widest << " blocks, highest height when faults ended " << highest << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimulationRecovery,
    ::testing::Values(RecoveryScenario{"FourLossyAndLate", 4, 0.3, 0.1, {}, false, false},
                      RecoveryScenario{"FourPartitions", 4, 0.1, 0, {}, false, true},
                      RecoveryScenario{"FourRestarts", 4, 0.1, 0, {}, true, false},
                      RecoveryScenario{"FourEverything", 4, 0.3, 0.05, {1}, true, true},
                      RecoveryScenario{"SevenPartitions", 7, 0.1, 0, {}, true, true},
                      RecoveryScenario{"SevenEverything", 7, 0.3, 0.05, {1, 4}, true, true}),
    [](const auto& info) { return info.param.name; });

// ---- Catching up -----------------------------------------------------------------

// A validator stopped while the others commit blocks (skip blocks among
// them) restarts and fetches them one by one. The others then commit only
// skip blocks, so their epoch runs ahead of their height: the restarted node
// reaches it only through the last skip block, which a block-or-epoch
// request brings.
TEST(SimulationCatchUp, StoppedValidatorReachesTheOthersEpochThroughBlocksAndTheLastSkip) {
  const auto bound = std::chrono::milliseconds(RECOVERY_ROUNDS * tarvel_node_testing::consensus_config(4).first_round_timeout);
  for (std::uint64_t seed = 1; seed <= seed_count(3); ++seed) {
    SimulationOptions options;
    options.seed = seed;
    options.max_delay_ms = 50;
    options.skip_probability = 0.3;
    Simulation sim(options);
    sim.start();
    sim.run_for(1000ms);
    sim.stop_node(3);
    for (std::uint64_t t = 0; t < 30; ++t) sim.submit(t % 3, tarvel_node_testing::service_tx(0, seed * 100 + t));
    ASSERT_TRUE(sim.run_while_not([&] { return sim.quorum_height(3) >= 12; }, 600s)) << "seed " << seed;

    sim.set_skip_probability(1);
    auto others_epoch = [&] { return sim.node(0)->state().epoch().value; };
    const auto skipping_from = others_epoch();
    ASSERT_TRUE(sim.run_while_not([&] { return others_epoch() >= skipping_from + 3; }, 600s)) << "seed " << seed;
    const auto height = sim.committed_height(0);
    sim.restart_node(3);
    ASSERT_TRUE(sim.run_while_not(
        [&] { return sim.committed_height(3) == height && sim.node(3)->state().epoch().value == others_epoch(); }, bound))
        << "seed " << seed << "\n" << sim.describe();
    EXPECT_GT(others_epoch(), height + 1) << "seed " << seed;

    // Back to normal blocks, all four commit them.
    sim.set_skip_probability(0);
    sim.submit(0, tarvel_node_testing::service_tx(0, seed * 100 + 99));
    ASSERT_TRUE(sim.run_while_not([&] { return sim.quorum_height(4) >= height + 2; }, bound))
        << "seed " << seed << "\n" << sim.describe();
    ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
  }
}

// A paused validator ignores consensus and sends no requests; enabled again,
// it asks the peers that are ahead and catches up.
TEST(SimulationCatchUp, PausedValidatorCatchesUpOnceEnabled) {
  const auto bound = std::chrono::milliseconds(RECOVERY_ROUNDS * tarvel_node_testing::consensus_config(4).first_round_timeout);
  for (std::uint64_t seed = 1; seed <= seed_count(3); ++seed) {
    SimulationOptions options;
    options.seed = seed;
    options.max_delay_ms = 50;
    Simulation sim(options);
    sim.start();
    sim.run_for(1000ms);
    sim.set_enabled(3, false);
    sim.run_for(1ms);
    const auto paused_at = sim.committed_height(3);
    for (std::uint64_t t = 0; t < 10; ++t) sim.submit(t % 3, tarvel_node_testing::service_tx(0, seed * 100 + t));
    ASSERT_TRUE(sim.run_while_not([&] { return sim.quorum_height(3) >= paused_at + 5; }, 600s)) << "seed " << seed;
    EXPECT_EQ(sim.committed_height(3), paused_at) << "seed " << seed;

    sim.set_enabled(3, true);
    const auto target = sim.quorum_height(3);
    ASSERT_TRUE(sim.run_while_not([&] { return sim.committed_height(3) >= target; }, bound))
        << "seed " << seed << "\n" << sim.describe();
    ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
  }
}

// ---- Validator set changes -------------------------------------------------------

// The network commits a new consensus configuration while it runs, with
// losses, delays, honest validators killed after precommits and restarted,
// an honest node cut off for a while, and one faulty validator that splits
// its votes, or does everything it can: every check holds after every
// event, every honest node takes the new configuration up (its role follows
// its key's place in the new list), a node that was stopped during the
// change catches up across it, and the new set goes on committing blocks
// sealed by its own precommits.
struct ChangeScenario {
  std::string name;
  std::size_t validators;
  std::size_t auditors;
  std::vector<std::size_t> faulty;
  tarvel_node_testing::ByzantineBehaviour behaviour;
  // The nodes of the new validator set, in their new order.
  std::vector<std::size_t> next_set;
  // A node stopped while the change is committed and restarted after it.
  std::optional<std::size_t> laggard;
};

void PrintTo(const ChangeScenario& scenario, std::ostream* os) { *os << scenario.name; }

class SimulationConfigChange : public ::testing::TestWithParam<ChangeScenario> {};

TEST_P(SimulationConfigChange, NewValidatorSetTakesOverSafely) {
  const auto& scenario = GetParam();
  const auto next = tarvel_node_testing::consensus_config(scenario.next_set);
  const std::size_t nodes = scenario.validators + scenario.auditors;
  const auto bound = std::chrono::milliseconds(RECOVERY_ROUNDS * next.first_round_timeout);
  for (std::uint64_t seed = 1; seed <= seed_count(2); ++seed) {
    SimulationOptions options;
    options.seed = seed;
    options.validators = scenario.validators;
    options.auditors = scenario.auditors;
    options.config_service = true;
    options.max_delay_ms = 300;
    options.drop_probability = 0.1;
    options.duplicate_probability = 0.05;
    options.skip_probability = 0.1;
    for (const auto index : scenario.faulty) options.byzantine[index] = scenario.behaviour;
    options.kill_after_precommit_probability = 0.1;
    options.kill_delay_ms = 40;
    options.restart_after_ms = 300;
    Simulation sim(options);
    sim.start();
    std::mt19937_64 faults(seed);
    std::uint64_t nonce = seed * 10000;
    auto honest_running = [&] {
      for (std::size_t i = 0; i < nodes; ++i) {
        if (sim.is_honest(i) && !sim.is_running(i)) return false;
      }
      return true;
    };
    auto submit_some = [&] {
      for (int t = 0; t < 4; ++t) {
        const auto target = faults() % nodes;
        sim.submit(target, tarvel_node_testing::service_tx(faults() % 2, nonce++));
      }
    };
    sim.run_for(1000ms);
    submit_some();
    if (scenario.laggard) sim.stop_node(*scenario.laggard);

    // The change is scheduled a few blocks ahead. A transaction that reaches
    // a block past its height is refused, and the change is scheduled again
    // further on.
    std::uint64_t changed_at = 0;
    std::size_t witness = 0;  // an honest running node at the change's height
    for (int attempt = 0; attempt < 5 && changed_at == 0; ++attempt) {
      const auto at = sim.honest_heights().second + 3;
      for (std::size_t i = 0; i < nodes; ++i) sim.submit(i, tarvel_node_testing::config_change_tx(at, next));
      if (attempt == 0) {
        // One honest node is cut off for a while as the change goes through.
        std::size_t cut = faults() % nodes;
        while (!sim.is_honest(cut) || cut == scenario.laggard) cut = (cut + 1) % nodes;
        std::vector<std::size_t> rest;
        for (std::size_t i = 0; i < nodes; ++i) {
          if (i != cut) rest.push_back(i);
        }
        sim.partition({{cut}, rest}, true);
        sim.run_for(std::chrono::milliseconds(1000 + faults() % 8000));
        sim.heal();
      }
      ASSERT_TRUE(sim.run_while_not([&] { return sim.honest_heights().first >= at; }, 600s))
          << "seed " << seed << "\n" << sim.describe();
      ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
      // A node killed meanwhile may lag: ask one that holds the block.
      witness = 0;
      while (!sim.is_honest(witness) || !sim.is_running(witness) || sim.committed_height(witness) < at) ++witness;
      if (sim.stored_config(witness) == next) changed_at = at;
    }
    ASSERT_NE(changed_at, 0u) << "seed " << seed << ": the change never reached a block in time";
    if (scenario.laggard) sim.restart_node(*scenario.laggard);
    ASSERT_TRUE(
        sim.run_while_not([&] { return honest_running() && sim.honest_heights().first >= changed_at; }, bound))
        << "seed " << seed << "\n" << sim.describe();

    // Every honest node holds the new configuration and plays its part in it.
    for (std::size_t i = 0; i < nodes; ++i) {
      if (!sim.is_honest(i)) continue;
      EXPECT_EQ(sim.stored_config(i), next) << "seed " << seed << ", node " << i;
      const auto& state = sim.node(i)->state();
      EXPECT_EQ(state.consensus_config(), next) << "seed " << seed << ", node " << i;
      const auto place = std::find(scenario.next_set.begin(), scenario.next_set.end(), i);
      if (place == scenario.next_set.end()) {
        EXPECT_FALSE(state.validator_state().has_value()) << "seed " << seed << ", node " << i;
      } else {
        ASSERT_TRUE(state.validator_state().has_value()) << "seed " << seed << ", node " << i;
        EXPECT_EQ(state.validator_state()->id.index(),
                  static_cast<std::size_t>(place - scenario.next_set.begin()))
            << "seed " << seed << ", node " << i;
      }
    }

    // The new set keeps committing under the same faults.
    for (int phase = 0; phase < 3; ++phase) {
      submit_some();
      const auto target = sim.honest_heights().second + 1;
      ASSERT_TRUE(sim.run_while_not([&] { return sim.honest_heights().first >= target; }, bound))
          << "seed " << seed << ", phase " << phase << "\n" << sim.describe();
      ASSERT_TRUE(sim.violations().empty()) << sim.violations().front();
    }
    // The last block is sealed by a quorum of the new set, each precommit
    // under the place its author holds in it.
    auto snapshot = sim.database(witness)->snapshot();
    tarvel::SnapshotSchema schema(snapshot.get());
    auto proof = schema.block_and_precommits(schema.height());
    ASSERT_TRUE(proof.has_value());
    EXPECT_GE(proof->precommits.size(), tarvel::byzantine_quorum(next.validator_keys.size())) << "seed " << seed;
    for (const auto& precommit : proof->precommits) {
      const auto id = precommit.inner().validator.index();
      ASSERT_LT(id, next.validator_keys.size()) << "seed " << seed;
      EXPECT_EQ(precommit.author(), next.validator_keys[id].consensus_key) << "seed " << seed;
    }
  }
}

const auto SPLIT_VOTES = behaviour([](auto& b) { b.split_votes = true; });
const auto EVERYTHING = behaviour([](auto& b) {
  b.misnamed_precommits = true;
  b.bad_proposes = true;
  b.extra_proposes = 4;
  b.split_votes = true;
  b.garbage = true;
  b.request_flood = 1;
});

INSTANTIATE_TEST_SUITE_P(
    Changes, SimulationConfigChange,
    ::testing::Values(
        // The faulty validator is voted out: three honest validators go on.
        ChangeScenario{"RemoveOne", 4, 0, {3}, SPLIT_VOTES, {0, 1, 2}, std::nullopt},
        // An auditor, stopped meanwhile, joins: five validators, one of them
        // faulty, that need the newcomer's votes.
        ChangeScenario{"AddOne", 4, 1, {1}, SPLIT_VOTES, {0, 1, 2, 3, 4}, 4},
        // An honest validator hands its place to an auditor's keys; the
        // auditor was stopped meanwhile.
        ChangeScenario{"ReplaceKey", 4, 1, {1}, SPLIT_VOTES, {0, 1, 2, 4}, 4},
        // The same four in reverse order: every id and leader moves.
        ChangeScenario{"Reorder", 4, 0, {1}, SPLIT_VOTES, {3, 2, 1, 0}, std::nullopt},
        // Seven lose two honest validators and gain an auditor, stopped
        // meanwhile: six, one of them faulty.
        ChangeScenario{"SevenRemoveTwoAddOne", 7, 1, {1}, SPLIT_VOTES, {0, 1, 2, 3, 4, 7}, 7},
        // The faulty validator stays and does everything it can while the
        // set grows, or while every id and leader moves.
        ChangeScenario{"AddOneEverything", 4, 1, {1}, EVERYTHING, {0, 1, 2, 3, 4}, 4},
        ChangeScenario{"ReorderEverything", 4, 0, {1}, EVERYTHING, {3, 2, 1, 0}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
