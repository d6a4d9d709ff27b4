// A consensus configuration change voted over the network: four validators
// with the supervisor in decentralized mode; validator 1 proposes a new
// configuration on its private server, validators 2 and 3 confirm it with
// the hash that the public "config-proposal" shows, and every validator's
// "consensus-config" shows the change once its committed height reaches
// the proposal's `actual_from`, and not before.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "localnet/harness.h"
#include "tarvel_testing/temp_dir.h"

namespace localnet {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t SUPERVISOR_VALIDATORS = 4;
const std::string SUPERVISOR = "/api/services/supervisor/";

// Local declaration order matters: `dir` comes before `nodes`, so the node processes are destroyed
// before the directory holding their databases and logs.
TEST(LocalnetSupervisor, ADecentralizedConfigurationChangeAppliesEverywhereAtItsHeight) {
  tarvel_testing::TempDir dir("localnet-supervisor");
  NetworkOptions network;
  network.validators = SUPERVISOR_VALIDATORS;
  network.supervisor_mode = "decentralized";
  // One range is cut into three blocks of four, so the stride must equal the validator count to
  // keep them apart. A base of 20000 gives peer ports from 20000, private API ports from 20004 and
  // public ones from 20008.
  const auto ports = free_port_range(3 * SUPERVISOR_VALIDATORS);
  network.peer_port = ports;
  network.api_port = static_cast<std::uint16_t>(ports + SUPERVISOR_VALIDATORS);
  network.public_api_port = static_cast<std::uint16_t>(ports + 2 * SUPERVISOR_VALIDATORS);
  const auto public_port = [&](std::size_t i) { return static_cast<std::uint16_t>(*network.public_api_port + i); };

  std::vector<std::unique_ptr<NodeProcess>> nodes;
  for (std::size_t i = 0; i < SUPERVISOR_VALIDATORS; ++i) {
    NodeOptions options;
    options.network = network;
    options.index = i;
    options.database = dir.path() / ("node" + std::to_string(i) + ".db");
    // Each node takes the finished network options, so the ports must be set before this loop; the
    // index keeps databases and logs separate.
    nodes.push_back(std::make_unique<NodeProcess>(options, dir.path() / ("node" + std::to_string(i) + ".log"), "info"));
  }
  // Streamed into assertions, this runs only when one fails.
  const auto logs = [&] {
    std::string out;
    for (const auto& node : nodes) out += node->log();
    return out;
  };
  // A node that gives no view counts as height 0, which reads as "not there yet" in the waits and
  // cannot raise a maximum.
  const auto height = [&](std::size_t i) -> std::uint64_t {
    const auto v = view(api_port(network, i));
    return v ? v->height : 0;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        for (std::size_t i = 0; i < SUPERVISOR_VALIDATORS; ++i) {
          const auto v = view(api_port(network, i));
          if (!v || v->consensus_status != "active" || v->height < 2) return false;
          if (!get_json(public_port(i), SUPERVISOR + "consensus-config")) return false;
        }
        return true;
      },
      WAIT_BOUND))
      << logs();
  const auto supervisor_config = get_json(api_port(network, 0), SUPERVISOR + "supervisor-config");
  ASSERT_TRUE(supervisor_config);
  EXPECT_EQ(supervisor_config->dump(), R"({"mode":"decentralized"})");

  // The new configuration: the same validators, a longer first round.
  auto config = *get_json(public_port(1), SUPERVISOR + "consensus-config");
  const auto old_timeout = config.at("first_round_timeout").get<std::uint64_t>();
  // The full configuration is proposed with one field altered, so `config` later serves as the
  // exact expected result.
  config["first_round_timeout"] = old_timeout + 500;
  std::uint64_t highest = 0;
  for (std::size_t i = 0; i < SUPERVISOR_VALIDATORS; ++i) highest = std::max(highest, height(i));
  // Counting from the highest validator keeps the target ahead of all heights just read: a highest
  // of 5 gives 45. The 40 blocks must outlast the proposal and both votes, or the check of the old
  // configuration finds nothing to test.
  const std::uint64_t actual_from = highest + 40;
  Json propose = Json::object();
  propose["actual_from"] = actual_from;
  propose["changes"] = Json::array({Json{{"consensus", config}}});
  propose["configuration_number"] = 0;
  const auto proposed = post_json(api_port(network, 1), SUPERVISOR + "propose-config", propose.dump());
  ASSERT_TRUE(proposed);
  ASSERT_EQ(proposed->status, 200u) << proposed->body;

  // The proposal, once committed, as every validator's public server shows it.
  std::string hash;
  // A JSON null means no proposal is pending. Waiting for all four means the voters' own nodes
  // show the proposal before they are asked to confirm it.
  ASSERT_TRUE(wait_until(
      [&] {
        for (std::size_t i = 0; i < SUPERVISOR_VALIDATORS; ++i) {
          const auto proposal = get_json(public_port(i), SUPERVISOR + "config-proposal");
          if (!proposal || proposal->is_null()) return false;
          hash = proposal->at("propose_hash").get<std::string>();
        }
        return true;
      },
      WAIT_BOUND))
      << logs();
  // Validator 0 sends no confirmation, so the change must pass with the proposer and two
  // confirmations out of four.
  for (const std::size_t voter : {2, 3}) {
    const auto voted = post_json(api_port(network, voter), SUPERVISOR + "confirm-config",
                                 R"({"propose_hash":")" + hash + "\"}");
    ASSERT_TRUE(voted);
    EXPECT_EQ(voted->status, 200u) << voted->body;
  }

  // Before `actual_from` the old configuration holds, from it on the new one.
  for (std::size_t i = 0; i < SUPERVISOR_VALIDATORS; ++i) {
    SCOPED_TRACE(i);
    const auto before = get_json(public_port(i), SUPERVISOR + "consensus-config");
    // The height is read after the configuration, so a low height proves the configuration was
    // read early enough. With `actual_from` 45, height 43 is checked and 44 is skipped, because
    // the next block may land at any moment.
    const auto at = height(i);
    ASSERT_TRUE(before);
    if (at + 1 < actual_from) {
      EXPECT_EQ(before->at("first_round_timeout"), old_timeout) << "at height " << at;
    }
  }
  // The slowest validator decides when this ends.
  ASSERT_TRUE(wait_until(
      [&] {
        for (std::size_t i = 0; i < SUPERVISOR_VALIDATORS; ++i) {
          if (height(i) < actual_from) return false;
        }
        return true;
      },
      WAIT_BOUND))
      << logs();
  for (std::size_t i = 0; i < SUPERVISOR_VALIDATORS; ++i) {
    SCOPED_TRACE(i);
    const auto after = get_json(public_port(i), SUPERVISOR + "consensus-config");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, config);
    // An answered null is required here; a failed request yields an empty result, which does not
    // equal it.
    EXPECT_EQ(get_json(public_port(i), SUPERVISOR + "config-proposal"), Json(nullptr));
    // The proposal carried number 0, and applying it moves the counter to 1.
    EXPECT_EQ(get_json(api_port(network, i), SUPERVISOR + "configuration-number"), Json(1));
  }

  // All nodes are told to stop before any is waited for, so no exit depends on a peer still
  // running.
  for (const auto& node : nodes) EXPECT_EQ(http(node->api_port(), "POST", "/api/system/v1/shutdown")->status, 200u);
  for (const auto& node : nodes) EXPECT_EQ(node->wait_exit(WAIT_BOUND), 0) << node->log();
}

}  // namespace
}  // namespace localnet
