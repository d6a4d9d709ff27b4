#include "tarvel_node/config.h"

#include <string>

#include <gtest/gtest.h>

#include "config_support.h"

namespace {

using tarvel_node::EventsPoolCapacity;
using tarvel_node::FlushPoolStrategy;
using tarvel_node::MemoryPoolConfig;
using tarvel_node::NetworkConfiguration;
using tarvel_node_testing::read_error;
using tarvel_node_testing::read_table;
using tarvel_node_testing::render_under;

struct Case {
  std::string text;
  std::string message;
};

// --- network -----------------------------------------------------------------

TEST(NetworkConfiguration, ReadsTablesAndArrays) {
  auto full = read_table<NetworkConfiguration>(
      "[network]\nmax_incoming_connections = 64\nmax_outgoing_connections = 32\ntcp_nodelay = false\n"
      "tcp_keep_alive = 60000\ntcp_connect_retry_timeout = 15000\ntcp_connect_max_retries = 10\n",
      "network");
  ASSERT_TRUE(full) << full.error().full_message();
  EXPECT_EQ(*full, (NetworkConfiguration{64, 32, false, 60000, 15000, 10, std::nullopt}));

  // Keep-alive and the handshake time are none when absent, and 0 is set;
  // a misspelt optional key is skipped.
  auto sparse = read_table<NetworkConfiguration>(
      "network = { max_incoming_connections = 0, max_outgoing_connections = 0, tcp_nodelay = true, "
      "tcp_keepalive = 5, tcp_connect_retry_timeout = 0, tcp_connect_max_retries = 0 }",
      "network");
  ASSERT_TRUE(sparse) << sparse.error().full_message();
  EXPECT_EQ(*sparse, (NetworkConfiguration{0, 0, true, std::nullopt, 0, 0, std::nullopt}));
  auto zero = read_table<NetworkConfiguration>(
      "network = { max_incoming_connections = 1, max_outgoing_connections = 2, tcp_nodelay = true, "
      "tcp_keep_alive = 0, tcp_connect_retry_timeout = 3, tcp_connect_max_retries = 4, handshake_timeout = 0 }",
      "network");
  ASSERT_TRUE(zero) << zero.error().full_message();
  EXPECT_EQ(*zero, (NetworkConfiguration{1, 2, true, 0, 3, 4, 0}));

  auto array = read_table<NetworkConfiguration>("network = [1, 2, false, 3, 4, 5]", "network");
  ASSERT_TRUE(array) << array.error().full_message();
  EXPECT_EQ(*array, (NetworkConfiguration{1, 2, false, 3, 4, 5, std::nullopt}));
}

TEST(NetworkConfiguration, RefusesWithFixedTexts) {
  const std::string required = "max_incoming_connections = 1\nmax_outgoing_connections = 2\n";
  const Case cases[] = {
      {"[network]", "missing field `max_incoming_connections`"},
      {"[network]\n" + required + "tcp_connect_max_retries = 1", "missing field `tcp_nodelay`"},
      {"[network]\n" + required + "tcp_nodelay = true", "missing field `tcp_connect_retry_timeout`"},
      {"[network]\nmax_incoming_connections = -1", "invalid value: integer `-1`, expected u64"},
      {"[network]\n" + required + "tcp_nodelay = 1", "invalid type: integer `1`, expected a boolean"},
      {"[network]\n" + required + "tcp_nodelay = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"[network]\nMax_incoming_connections = 1", "missing field `max_incoming_connections`"},
      {"network = 5", "invalid type: integer `5`, expected struct NetworkConfiguration"},
      {"network = 1979-05-27T07:32:00Z", "missing field `max_incoming_connections`"},
      // Elements are read before the length is judged.
      {"network = [1, 2, 3]", "invalid type: integer `3`, expected a boolean"},
      {"network = [1, 2, true]", "invalid length 3, expected struct NetworkConfiguration with 6 elements"},
      {"network = [1, 2, true, 4, 5, 6, 7]",
       "invalid length 7, expected struct NetworkConfiguration with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<NetworkConfiguration>(c.text, "network"), c.message) << c.text;
  EXPECT_EQ(tarvel_records::from_json<NetworkConfiguration>(R"({"tcp_nodelay": true, "tcp_nodelay": true})")
                .error()
                .message(),
            "duplicate field `tcp_nodelay`");
}

TEST(NetworkConfiguration, WritesSortedKeysAndReadsBackEqual) {
  const std::string defaults = render_under("network", to_toml(NetworkConfiguration{}));
  EXPECT_EQ(defaults,
            "[network]\nmax_incoming_connections = 128\nmax_outgoing_connections = 128\n"
            "tcp_connect_max_retries = 10\ntcp_connect_retry_timeout = 15000\ntcp_nodelay = true\n");
  EXPECT_EQ(read_table<NetworkConfiguration>(defaults, "network").value(), NetworkConfiguration{});

  const NetworkConfiguration set{1, 2, false, 0, 4, 5, 250};
  const std::string text = render_under("network", to_toml(set));
  EXPECT_EQ(text,
            "[network]\nhandshake_timeout = 250\nmax_incoming_connections = 1\nmax_outgoing_connections = 2\n"
            "tcp_connect_max_retries = 5\ntcp_connect_retry_timeout = 4\ntcp_keep_alive = 0\ntcp_nodelay = false\n");
  EXPECT_EQ(read_table<NetworkConfiguration>(text, "network").value(), set);
}

TEST(NetworkConfiguration, HandshakeTimeoutDefaultsToTenSeconds) {
  EXPECT_EQ(NetworkConfiguration{}.effective_handshake_timeout(), tarvel_node::DEFAULT_HANDSHAKE_TIMEOUT);
  EXPECT_EQ(tarvel_node::DEFAULT_HANDSHAKE_TIMEOUT, std::chrono::milliseconds(10000));
  NetworkConfiguration network;
  network.handshake_timeout = 200;
  EXPECT_EQ(network.effective_handshake_timeout(), std::chrono::milliseconds(200));
  // Far beyond any wait the clock can count: capped, never negative.
  network.handshake_timeout = 9223372036854775807ULL;
  EXPECT_GT(network.effective_handshake_timeout(), std::chrono::hours(24 * 365 * 100));
}

// --- mempool -----------------------------------------------------------------

TEST(MemoryPoolConfig, ReadsCapacitiesAndStrategies) {
  auto dotted = read_table<MemoryPoolConfig>(
      "[mempool]\nevents_pool_capacity.network_requests_capacity = 512\n"
      "events_pool_capacity.network_events_capacity = 512\nevents_pool_capacity.internal_events_capacity = 128\n"
      "events_pool_capacity.api_requests_capacity = 1024\nflush_pool_strategy = { type = \"never\", timeout = 5 }\n",
      "mempool");
  ASSERT_TRUE(dotted) << dotted.error().full_message();
  EXPECT_EQ(*dotted, (MemoryPoolConfig{{512, 512, 128, 1024}, FlushPoolStrategy::never()}));

  const std::string capacity = "events_pool_capacity = [1, 0, 3, 0]";
  const struct {
    std::string text;
    FlushPoolStrategy strategy;
  } cases[] = {
      // Only a wholly absent strategy (or a misspelt key) takes the default.
      {"", FlushPoolStrategy{}},
      {", flush_pool_stratgy = { type = \"never\" }", FlushPoolStrategy::timeout(20)},
      {", flush_pool_strategy = { timeout = 7, type = \"timeout\", other = [] }", FlushPoolStrategy::timeout(7)},
      {", flush_pool_strategy = { timeout = 0, type = \"timeout\" }", FlushPoolStrategy::timeout(0)},
      {", flush_pool_strategy = { type = \"immediate\", timeout = \"x\" }", FlushPoolStrategy::immediate()},
      {", flush_pool_strategy = [\"timeout\", 9]", FlushPoolStrategy::timeout(9)},
      {", flush_pool_strategy = [\"never\", 1, true]", FlushPoolStrategy::never()},
      {", flush_pool_strategy = [\"immediate\"]", FlushPoolStrategy::immediate()},
  };
  for (const auto& c : cases) {
    auto mempool = read_table<MemoryPoolConfig>("mempool = { " + capacity + c.text + " }", "mempool");
    ASSERT_TRUE(mempool) << c.text << ": " << mempool.error().full_message();
    EXPECT_EQ(*mempool, (MemoryPoolConfig{{1, 0, 3, 0}, c.strategy})) << c.text;
  }
  auto positional = read_table<MemoryPoolConfig>("mempool = [[1, 2, 3, 4]]", "mempool");
  ASSERT_TRUE(positional) << positional.error().full_message();
  EXPECT_EQ(*positional, (MemoryPoolConfig{{1, 2, 3, 4}, FlushPoolStrategy::timeout(20)}));
  auto both = read_table<MemoryPoolConfig>("mempool = [[1, 2, 3, 4], [\"never\"]]", "mempool");
  ASSERT_TRUE(both) << both.error().full_message();
  EXPECT_EQ(*both, (MemoryPoolConfig{{1, 2, 3, 4}, FlushPoolStrategy::never()}));
}

TEST(MemoryPoolConfig, RefusesWithFixedTexts) {
  const std::string capacity = "[mempool.events_pool_capacity]\nnetwork_requests_capacity = 1\n"
                               "network_events_capacity = 2\ninternal_events_capacity = 3\napi_requests_capacity = 4\n";
  const Case cases[] = {
      {"[mempool]\nflush_pool_strategy = { type = \"never\" }", "missing field `events_pool_capacity`"},
      {"mempool = 1979-05-27T07:32:00Z", "missing field `events_pool_capacity`"},
      {"mempool = 5", "invalid type: integer `5`, expected struct MemoryPoolConfig"},
      {"mempool = []", "invalid length 0, expected struct MemoryPoolConfig with 2 elements"},
      {"mempool = [[1, 2, 3, 4], [\"never\"], 3]", "invalid length 3, expected struct MemoryPoolConfig with 2 elements"},
      {"[mempool.events_pool_capacity]\nnetwork_requests_capacity = 1\nnetwork_events_capacity = 2",
       "missing field `internal_events_capacity`"},
      {"[mempool]\nevents_pool_capacity = 1979-05-27T07:32:00Z", "missing field `network_requests_capacity`"},
      {"[mempool]\nevents_pool_capacity = \"x\"", "invalid type: string \"x\", expected struct EventsPoolCapacity"},
      {"[mempool]\nevents_pool_capacity = [1, 2, 3]",
       "invalid length 3, expected struct EventsPoolCapacity with 4 elements"},
      {"[mempool.events_pool_capacity]\nnetwork_requests_capacity = -1", "invalid value: integer `-1`, expected u64"},
      {"[mempool.events_pool_capacity]\nnetwork_requests_capacity = 1.5",
       "invalid type: floating point `1.5`, expected u64"},
      {capacity + "[mempool.flush_pool_strategy]\ntimeout = 5", "missing field `type`"},
      {capacity + "[mempool.flush_pool_strategy]\ntype = \"timeout\"", "missing field `timeout`"},
      {capacity + "[mempool.flush_pool_strategy]\ntype = \"Never\"",
       "unknown variant `Never`, expected one of `never`, `timeout`, `immediate`"},
      {capacity + "[mempool.flush_pool_strategy]\ntype = 1", "invalid type: integer `1`, expected variant identifier"},
      {capacity + "[mempool.flush_pool_strategy]\ntype = \"timeout\"\ntimeout = -1",
       "invalid value: integer `-1`, expected u64"},
      {capacity + "[mempool]\nflush_pool_strategy = \"immediate\"",
       "invalid type: string \"immediate\", expected internally tagged enum FlushPoolStrategy"},
      {capacity + "[mempool]\nflush_pool_strategy = 1979-05-27",
       "invalid type: date-time, expected internally tagged enum FlushPoolStrategy"},
      {capacity + "[mempool]\nflush_pool_strategy = []", "missing field `type`"},
      {capacity + "[mempool]\nflush_pool_strategy = [\"timeout\"]",
       "invalid length 0, expected struct variant FlushPoolStrategy::Timeout with 1 element"},
      {capacity + "[mempool]\nflush_pool_strategy = [\"timeout\", 1, 2]",
       "invalid length 2, expected struct variant FlushPoolStrategy::Timeout with 1 element"},
      {capacity + "[mempool]\nflush_pool_strategy = [5]", "invalid type: integer `5`, expected variant identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<MemoryPoolConfig>(c.text, "mempool"), c.message) << c.text;

  const Case json_cases[] = {
      {R"({"type": "never", "type": "never"})", "duplicate field `type`"},
      {R"({"type": "timeout", "timeout": 1, "timeout": 2})", "duplicate field `timeout`"},
  };
  for (const auto& c : json_cases) {
    EXPECT_EQ(tarvel_records::from_json<FlushPoolStrategy>(c.text).error().message(), c.message) << c.text;
  }
}

TEST(MemoryPoolConfig, WritesSortedKeysAndReadsBackEqual) {
  const std::string defaults = render_under("mempool", to_toml(MemoryPoolConfig{}));
  EXPECT_EQ(defaults,
            "[mempool.events_pool_capacity]\napi_requests_capacity = 1024\ninternal_events_capacity = 128\n"
            "network_events_capacity = 512\nnetwork_requests_capacity = 512\n\n"
            "[mempool.flush_pool_strategy]\ntimeout = 20\ntype = \"timeout\"\n");
  EXPECT_EQ(read_table<MemoryPoolConfig>(defaults, "mempool").value(), MemoryPoolConfig{});

  for (const auto& strategy : {FlushPoolStrategy::never(), FlushPoolStrategy::immediate(), FlushPoolStrategy::timeout(0)}) {
    const MemoryPoolConfig mempool{{0, 1, 2, 3}, strategy};
    const std::string text = render_under("mempool", to_toml(mempool));
    EXPECT_EQ(read_table<MemoryPoolConfig>(text, "mempool").value(), mempool) << text;
  }
  EXPECT_EQ(render_under("s", to_toml(FlushPoolStrategy::never())), "[s]\ntype = \"never\"\n");
  EXPECT_EQ(render_under("s", to_toml(FlushPoolStrategy::immediate())), "[s]\ntype = \"immediate\"\n");
}

}  // namespace
