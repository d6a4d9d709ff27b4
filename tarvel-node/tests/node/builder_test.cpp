// Assembling a node: its channels, its HTTP servers' settings, its plugins
// and configuration manager, its connect list.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tarvel_base/panic.h"
#include "tarvel_core_testing/test_runtime.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_node/node/builder.h"
#include "tarvel_testing/async.h"

#include "node_support.h"

namespace {

using node_run_test::builder;
using node_run_test::single_validator_config;
using tarvel_node::NodeChannel;

// Each call makes a new database, so nodes built in different tests, or twice in one test, share
// no stored state.
std::shared_ptr<tarvel_merkledb::Database> memory_db() {
  return std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
}

TEST(NodeBuilder, DefaultCapacitiesGiveTheSevenBuffersInFieldOrder) {
  NodeChannel channel(tarvel_node::EventsPoolCapacity{});
  // The capacities are read from the sending ends, so this checks the channels as built and not
  // just the defaults. Position counts too: exchanging the first two fields would put 128 ahead of
  // 512.
  const std::vector<std::size_t> capacities{
      channel.network_requests.sender->capacity(), channel.internal_requests.sender->capacity(),
      channel.endpoints.sender->capacity(),        channel.transactions.sender->capacity(),
      channel.api_requests.sender->capacity(),     channel.network_events.sender->capacity(),
      channel.internal_events.sender->capacity(),
  };
  EXPECT_EQ(capacities, (std::vector<std::size_t>{512, 128, 128, 1024, 1024, 512, 128}));
}

TEST(NodeBuilder, InconsistentConfigurationStopsBeforeAnythingIsMade) {
  auto config = single_validator_config();
  // The value sits exactly on the bound: the limit must be strictly larger than 2, so 2 is the
  // largest value that is still refused.
  config.mempool.events_pool_capacity.internal_events_capacity = 2;
  auto runtime = std::make_shared<tarvel_node::TaskRuntime>(1, 1);
  try {
    (void)tarvel_node::NodeBuilder(memory_db(), config, tarvel_node_testing::validator_keys(0), runtime);
    // Reached only if the constructor returned. build() is not called, so the check has to happen
    // while the builder is constructed.
    FAIL() << "no stop";
  } catch (const tarvel::Panic& panic) {
    const std::string text = panic.what();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The detail below may stand anywhere in the text.
    EXPECT_EQ(text.rfind("Node configuration is inconsistent: ", 0), 0u) << text;
    EXPECT_NE(text.find("internal_events_capacity(2) must be strictly larger than 2"), std::string::npos) << text;
  }
}

TEST(NodeBuilder, ServerMapFollowsTheApiAddresses) {
  auto runtime = std::make_shared<tarvel_node::TaskRuntime>(1, 1);
  {
    auto node = builder(memory_db(), single_validator_config(), runtime).build();
    // The configuration is used here without setting an API address, and no address means no
    // server entry.
    EXPECT_TRUE(node.api_manager_config.servers.empty());
  }
  auto config = single_validator_config();
  // Each address that is set adds one server under its access kind. The two ports differ, so a
  // mix-up of public and private would show.
  config.api.public_api_address = *tarvel_async::SocketAddress::parse("127.0.0.1:8200");
  config.api.private_api_address = *tarvel_async::SocketAddress::parse("127.0.0.1:8091");
  config.api.json_payload_size = 777;
  // The order of the two numbers matters: 3 comes out below as the maximum of retries and 40 as
  // the retry timeout.
  config.api.server_restart = tarvel_node::ServerRestartPolicy{3, 40};
  auto node = builder(memory_db(), config, runtime).build();
  const auto& servers = node.api_manager_config.servers;
  // Stops the test on a wrong size, before at() below could throw for a missing key.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers.at(tarvel_api::ApiAccess::Public).listen_address.port, 8200);
  EXPECT_EQ(servers.at(tarvel_api::ApiAccess::Private).listen_address.port, 8091);
  // The body limit holds for both servers.
  EXPECT_EQ(servers.at(tarvel_api::ApiAccess::Public).json_payload_size, 777u);
  EXPECT_EQ(servers.at(tarvel_api::ApiAccess::Private).json_payload_size, 777u);
  EXPECT_EQ(node.api_manager_config.server_restart_retry_timeout, 40u);
  EXPECT_EQ(node.api_manager_config.server_restart_max_retries, 3);
  // The peer connections take their limit from the configuration in force.
  EXPECT_EQ(node.state().message_limit().get(), config.consensus.max_message_len);
}

// Records its `wire_api` calls and offers one endpoint set under `prefix`.
class RecordingPlugin final : public tarvel_node::NodePlugin {
 public:
  // The journal is shared, so calls to several plugins land in one sequence, and the test can
  // still read it after the node has taken the plugins.
  RecordingPlugin(std::string name, std::string prefix, std::shared_ptr<tarvel_core_testing::Journal> journal)
      : name_(std::move(name)), prefix_(std::move(prefix)), journal_(std::move(journal)) {}
  std::vector<std::pair<std::string, tarvel_api::ApiBuilder>> wire_api(
      const tarvel_node::PluginApiContext& context) override {
    // Reading the last block during the call shows that the blockchain is already usable while
    // plugins are wired. The expected height=0 means that a first block is in place by then.
    journal_->record("wire_api " + name_ + " height=" + std::to_string(context.blockchain().last_block().height.value));
    std::vector<std::pair<std::string, tarvel_api::ApiBuilder>> out;
    // An empty builder is enough, since the test looks only at the prefixes under which the
    // endpoint sets are collected.
    out.emplace_back(prefix_, tarvel_api::ApiBuilder());
    return out;
  }

 private:
  std::string name_;
  std::string prefix_;
  std::shared_ptr<tarvel_core_testing::Journal> journal_;
};

TEST(NodeBuilder, PluginsAreWiredInOrderBeforeTheHandlerExists) {
  auto runtime = std::make_shared<tarvel_node::TaskRuntime>(1, 1);
  auto journal = std::make_shared<tarvel_core_testing::Journal>();
  auto node = builder(memory_db(), single_validator_config(), runtime)
                  .with_plugin(std::make_unique<RecordingPlugin>("a", "shared", journal))
                  .with_plugin(std::make_unique<RecordingPlugin>("b", "b-only", journal))
                  .with_plugin(std::make_unique<RecordingPlugin>("c", "shared", journal))
                  .build();
  // Comparing the whole list checks the order of the with_plugin calls and also that each plugin
  // was wired exactly once.
  EXPECT_EQ(journal->events(), (std::vector<std::string>{"wire_api a height=0", "wire_api b height=0",
                                                         "wire_api c height=0"}));
  const auto& builders = node.api_manager_config.api_aggregator.builders();
  // Three plugins give two entries because "a" and "c" use the same prefix, which takes up a
  // single key.
  EXPECT_EQ(builders.size(), 2u);
  EXPECT_TRUE(builders.contains("shared"));
  EXPECT_TRUE(builders.contains("b-only"));
}

class RecordingManager final : public tarvel_node::ConfigManager {
 public:
  // Keeps a copy of each list in call order, so a test can check both how often the manager was
  // called and with what.
  void store_connect_list(const tarvel_node::ConnectListConfig& list) override { stored.push_back(list); }
  std::vector<tarvel_node::ConnectListConfig> stored;
};

TEST(NodeBuilder, TheLastConfigManagerAndTheLastAddressOfARepeatedPeerAreKept) {
  auto runtime = std::make_shared<tarvel_node::TaskRuntime>(1, 1);
  auto first = std::make_shared<RecordingManager>();
  auto second = std::make_shared<RecordingManager>();
  auto config = single_validator_config();
  const auto peer = tarvel_node_testing::validator_keys(5).consensus_pk();
  config.connect_list.peers = {{"10.0.0.1:1", peer}, {"10.0.0.2:2", peer}};
  auto node = builder(memory_db(), config, runtime)
                  .with_config_manager(first)
                  .with_config_manager(second)
                  .build();
  EXPECT_EQ(node.state().connect_list().find_address_by_key(peer), "10.0.0.2:2");

  const auto added = tarvel_node_testing::validator_keys(6).consensus_pk();
  // The event goes straight to the handler without a running loop, so the new list has been stored
  // by the time this call returns.
  node.handler->handle_event(tarvel_node::Event{tarvel_node::ApiRequest{
      tarvel_node::ApiRequest::AddPeer{tarvel_node::ConnectInfo{"10.0.0.3:3", added}}}});
  // The first manager stays unused because the second with_config_manager call replaced it;
  // managers are not collected the way plugins are.
  EXPECT_TRUE(first->stored.empty());
  ASSERT_EQ(second->stored.size(), 1u);
  // The repeated peer counts once and the added one makes two. A size of 3 would mean that both
  // addresses of the repeated peer were kept.
  EXPECT_EQ(second->stored[0].peers.size(), 2u);
}

TEST(NodeBuilder, DefaultSystemStateShowsItsAddress) {
  const tarvel_node::DefaultSystemState state(*tarvel_async::SocketAddress::parse("127.0.0.1:2000"));
  // The debug form wraps the same address text that listen_address() gives back on its own below.
  EXPECT_EQ(state.debug_string(), "DefaultSystemState(127.0.0.1:2000)");
  EXPECT_EQ(state.listen_address().to_string(), "127.0.0.1:2000");
}

}  // namespace
