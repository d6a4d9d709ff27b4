// Four validator processes on loopback, connected over Noise, polled through
// their system API: they find each other, commit every transaction of their
// loads, keep committing with one validator killed, bring it back to their
// height when it restarts on its database, follow a validator switched off
// and on, stop on request, and leave identical chains behind.
//
// Every wait is bounded by a generous `WAIT_BOUND`; none asserts a speed. The
// durations of the steps are printed for the record.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "localnet/harness.h"
#include "tarvel_testing/temp_dir.h"

namespace localnet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test's own lists, such as `everyone` and `survivors`, name validators 0 to 3 outright and
// have to change together with this count.
constexpr std::size_t NETWORK_VALIDATORS = 4;
// Per validator, so 4 * 250 = 1000 in all. At 50 a second each load takes about five seconds to
// submit.
constexpr std::size_t LOAD = 250;

std::string key_of(std::size_t i) { return validator_keys(i).consensus_pk().to_hex(); }

// The other validators' keys, sorted, leaving out `also_missing`.
std::vector<std::string> others(std::size_t i, std::vector<std::size_t> also_missing = {}) {
  std::vector<std::string> out;
  for (std::size_t j = 0; j < NETWORK_VALIDATORS; ++j) {
    if (j == i || std::find(also_missing.begin(), also_missing.end(), j) != also_missing.end()) continue;
    out.push_back(key_of(j));
  }
  // NodeView keeps its peer keys sorted, and the two lists are compared whole, so the order must
  // match.
  std::sort(out.begin(), out.end());
  return out;
}

struct Localnet {
  Localnet() {
    network.validators = NETWORK_VALIDATORS;
    // One range of eight ports is split in half. If it began at 5000, peers would use 5000 to 5003
    // and the private APIs 5004 to 5007.
    const auto ports = free_port_range(2 * NETWORK_VALIDATORS);
    network.peer_port = ports;
    network.api_port = static_cast<std::uint16_t>(ports + NETWORK_VALIDATORS);
  }

  NodeOptions options(std::size_t i) const {
    NodeOptions o;
    o.network = network;
    o.index = i;
    // The path depends on i alone, so a restart with fresh options finds the database of the
    // earlier run. The load stays at its default of zero unless the caller sets it.
    o.database = dir.path() / ("node" + std::to_string(i) + ".db");
    return o;
  }
  void start(std::size_t i, NodeOptions o) {
    // The run number keeps a restart from writing into the log of the run before.
    const auto log = dir.path() / ("node" + std::to_string(i) + ".run" + std::to_string(++runs[i]) + ".log");
    // Replacing a node first destroys the old process object, which kills a process still running,
    // and only then starts the new one on the same ports.
    nodes[i].emplace(std::move(o), log);
  }

  std::optional<NodeView> view_of(std::size_t i) const { return view(api_port(network, i)); }
  // Whether `check` holds for the views of all `which` within the bound.
  bool all(const std::vector<std::size_t>& which, const std::function<bool(std::size_t, const NodeView&)>& check) {
    // A validator that does not answer counts as not holding, so one still starting up just leads
    // to another try. All of them must hold within the same pass.
    return wait_until(
        [&] {
          for (const auto i : which) {
            const auto v = view_of(i);
            if (!v || !check(i, *v)) return false;
          }
          return true;
        },
        WAIT_BOUND);
  }
  std::uint64_t height(std::size_t i) const {
    const auto v = view_of(i);
    // No answer reads as height 0. In a maximum over several validators that can lower the result
    // but never raise it.
    return v ? v->height : 0;
  }
  std::string logs(const std::vector<std::size_t>& which) const {
    std::string out;
    // Reads the log of each validator's latest run only, and needs every one of them to have been
    // started.
    for (const auto i : which) out += nodes[i]->log();
    return out;
  }

  // Declared before the nodes and so destroyed after them: processes still running are killed
  // before their directory goes.
  tarvel_testing::TempDir dir{"localnet"};
  NetworkOptions network;
  std::optional<NodeProcess> nodes[NETWORK_VALIDATORS];
  std::size_t runs[NETWORK_VALIDATORS] = {};
};

// Records and prints how long a step took.
struct Step {
  explicit Step(std::string name) : name(std::move(name)) {}
  // The time is taken when the scope ends, so a step left early by a failed ASSERT is still
  // printed.
  ~Step() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("[localnet] %-52s %6lld ms\n", name.c_str(), static_cast<long long>(ms));
    ::testing::Test::RecordProperty(name, std::to_string(ms) + " ms");
  }
  std::string name;
  Clock::time_point start = Clock::now();
};

// The steps build on each other's state, so their order matters. Waits that fail end the test and
// print the logs in most steps.
TEST(Localnet, FourValidatorsCommitSurviveAKillAndEndWithIdenticalChains) {
  Localnet net;
  const std::vector<std::size_t> everyone = {0, 1, 2, 3};

  {
    Step step("1. four validators active, heights past 5");
    for (std::size_t i = 0; i < NETWORK_VALIDATORS; ++i) {
      auto o = net.options(i);
      o.load = LOAD;
      o.load_rate = 50;
      // The pair is left out on both sides, so neither is configured to connect to the other and
      // step 2 begins with that link missing.
      if (i == 0) o.not_connected = {3};
      if (i == 3) o.not_connected = {0};
      net.start(i, std::move(o));
    }
    ASSERT_TRUE(net.all(everyone, [](std::size_t i, const NodeView& v) {
      const std::vector<std::size_t> missing = i == 0 ? std::vector<std::size_t>{3}
                                               : i == 3 ? std::vector<std::size_t>{0}
                                                        : std::vector<std::size_t>{};
      // The keys must match exactly: 0 and 3 see two peers each, the other two see three. An
      // unexpected link fails this as much as a missing one.
      return v.consensus_status == "active" && v.peer_keys == others(i, missing) && v.height > 5;
    })) << net.logs(everyone);
  }

  {
    Step step("2. validators 0 and 3 added to each other");
    for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, 3}, {3, 0}}) {
      const auto answer = post_json(api_port(net.network, from), "/api/system/v1/peers",
                                    R"({"address":")" + peer_address(net.network, to) + R"(","public_key":")" +
                                        key_of(to) + "\"}");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200u);
      EXPECT_EQ(answer->body, "null");
    }
    ASSERT_TRUE(net.all(everyone, [](std::size_t i, const NodeView& v) { return v.peer_keys == others(i); }))
        << net.logs(everyone);
    for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, 3}, {3, 0}}) {
      // The log covers the whole run, so a count of one also rules out an earlier or repeated
      // message to that address.
      EXPECT_EQ(count_lines(net.nodes[from]->log(), {"Send Connect message to " + peer_address(net.network, to)}), 1u);
    }
  }

  {
    Step step("3. all 1000 transactions committed everywhere");
    ASSERT_TRUE(net.all(everyone, [](std::size_t, const NodeView& v) {
      // The count shows that all loads arrived, the empty pool that nothing is left waiting.
      return v.tx_count == NETWORK_VALIDATORS * LOAD && v.tx_pool_size == 0;
    })) << net.logs(everyone);
  }

  const std::vector<std::size_t> survivors = {0, 1, 3};
  {
    Step step("4. validator 2 killed, the others go on");
    std::uint64_t before = 0;
    // Read before the kill and taken as the maximum, so each survivor has to pass the furthest one
    // by three blocks.
    for (const auto i : survivors) before = std::max(before, net.height(i));
    net.nodes[2]->kill();
    ASSERT_TRUE(net.all(survivors, [&](std::size_t i, const NodeView& v) {
      return v.consensus_status == "active" && v.peer_keys == others(i, {2}) && v.height >= before + 3;
    })) << net.logs(survivors);
  }
  // The failed connect attempts toward the killed validator, from the
  // network part's trace lines.
  const std::string address_2 = peer_address(net.network, 2);
  // Both parts must stand in the same line to count. The number is only printed and recorded, with
  // no expectation on it.
  const std::size_t failed_connects = count_lines(net.logs(survivors), {"(remote address = " + address_2 + ")", "failed [Attempt: "});
  std::printf("[localnet] failed connect attempts toward validator 2 while it was down: %zu\n", failed_connects);
  ::testing::Test::RecordProperty("failed_connects_toward_killed", std::to_string(failed_connects));

  {
    Step step("5. validator 2 restarted, back at the others' height");
    // Fresh options mean the same database but no load, so the restarted validator adds nothing to
    // the 1000 transactions.
    net.start(2, net.options(2));
    std::uint64_t target = 0;
    // The survivors keep committing, so the target is fixed once here instead of chasing their
    // rising height.
    for (const auto i : survivors) target = std::max(target, net.height(i));
    ASSERT_TRUE(net.all({2}, [&](std::size_t, const NodeView& v) {
      return v.height >= target && v.peer_keys == others(2) && v.tx_count == NETWORK_VALIDATORS * LOAD;
    })) << net.logs({2});
    std::vector<std::uint64_t> heights;
    for (const auto i : everyone) heights.push_back(net.height(i));
    // Reaching the target could be catching up alone. A further rise on every validator shows that
    // the whole network still commits.
    ASSERT_TRUE(net.all(everyone, [&](std::size_t i, const NodeView& v) { return v.height > heights[i]; }))
        << "heights keep rising on all four";
  }

  {
    Step step("6. validator 1 switched off and back on");
    auto answer = post_json(api_port(net.network, 1), "/api/system/v1/consensus_status", "[false]");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    ASSERT_TRUE(net.all({1}, [](std::size_t, const NodeView& v) { return v.consensus_status == "disabled"; }));
    const std::vector<std::size_t> rest = {0, 2, 3};
    std::vector<std::uint64_t> heights;
    // Recorded for all four although only three are compared: the check looks heights up by
    // validator number, and leaving out validator 1 would shift 2 and 3.
    for (const auto i : everyone) heights.push_back(net.height(i));
    ASSERT_TRUE(net.all(rest, [&](std::size_t i, const NodeView& v) { return v.height >= heights[i] + 2; }))
        << "the others commit without it";
    answer = post_json(api_port(net.network, 1), "/api/system/v1/consensus_status", "[true]");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    std::uint64_t target = 0;
    for (const auto i : rest) target = std::max(target, net.height(i));
    ASSERT_TRUE(net.all({1}, [&](std::size_t, const NodeView& v) {
      // Being active again is not enough, as it must also make up the blocks committed while it
      // was off.
      return v.consensus_status == "active" && v.height >= target;
    })) << net.logs({1});
  }

  {
    Step step("7. every validator shut down");
    for (const auto i : everyone) {
      const auto answer = http(api_port(net.network, i), "POST", "/api/system/v1/shutdown");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200u);
    }
    // Waited for only after all four requests were sent. Zero is an ordinary end, while a death by
    // signal would give 128 plus the signal and a process still running no status.
    for (const auto i : everyone) EXPECT_EQ(net.nodes[i]->wait_exit(WAIT_BOUND), 0) << net.nodes[i]->log();
  }

  std::vector<LedgerView> ledgers;
  // The databases are opened only now, after the waits for the processes to end.
  for (const auto i : everyone) ledgers.push_back(read_ledger(net.options(i).database));
  std::size_t common = ledgers[0].block_hashes.size();
  for (const auto& ledger : ledgers) {
    // Validators may stop at different heights, so only the part all chains share is compared:
    // lengths 30, 31, 31 and 30 would give 30.
    common = std::min(common, ledger.block_hashes.size());
    EXPECT_EQ(ledger.transactions, NETWORK_VALIDATORS * LOAD);
  }
  // Keeps the comparison below from passing on chains too short to show anything.
  ASSERT_GT(common, 10u);
  // Comparing each chain with the first is enough, since equality with it makes them equal to each
  // other.
  for (std::size_t i = 1; i < ledgers.size(); ++i) {
    for (std::size_t h = 0; h < common; ++h) {
      ASSERT_EQ(ledgers[i].block_hashes[h], ledgers[0].block_hashes[h]) << "validator " << i << " at height " << h;
    }
  }
  std::printf("[localnet] final heights:");
  // Heights start at 0, so a list of n hashes ends at height n - 1.
  for (const auto& ledger : ledgers) std::printf(" %zu", ledger.block_hashes.size() - 1);
  std::printf("\n");
}

}  // namespace
}  // namespace localnet
