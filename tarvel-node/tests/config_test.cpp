/*
 * Pins how the node's configuration records are read from TOML, written back and validated, down
 * to the exact error texts. Most tests take one table at a time: read_table parses a small
 * document and reads the record under one key, read_error turns a refusal into its message, and
 * render_under writes a record back so that it can be read again and compared. Tables groups four
 * of the records so that a whole document can make the same round trip. The validation tests skip
 * TOML altogether and call validate() on a NodeConfig built in memory. Tests share constant inputs
 * and no changing state, so they can run in any order.
 */
#include "tarvel_node/config.h"

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config_support.h"

namespace {

using tarvel_api::AllowOrigin;
using tarvel_async::SocketAddress;
using tarvel_node::ConnectListConfig;
using tarvel_node::EventsPoolCapacity;
using tarvel_node::FlushPoolStrategy;
using tarvel_node::MemoryPoolConfig;
using tarvel_node::NetworkConfiguration;
using tarvel_node::NodeApiConfig;
using tarvel_node::NodeConfig;
using tarvel_node::ServerRestartPolicy;
using tarvel_node_testing::K1;
using tarvel_node_testing::K2;
using tarvel_node_testing::key;
using tarvel_node_testing::read_error;
using tarvel_node_testing::read_table;
using tarvel_node_testing::render_under;
using tarvel_node_testing::upper;

// One refusal: a document and the exact message that reading it must give. The tables of cases
// below compare whole strings, so rewording an error in the reader means changing the matching
// rows here.
struct Case {
  // Also streamed when a comparison fails, since the cases of one table share a single EXPECT line
  // and the document is what tells them apart.
  std::string text;
  std::string message;
};

// For literals that are known to parse: the result is unwrapped with no check, so a bad literal
// breaks the test itself and is not reported as a failed expectation.
SocketAddress address(std::string_view text) { return SocketAddress::parse(text).value(); }

// --- the whole private configuration ---------------------------------------

const std::string DOCUMENT = R"([api]
state_update_timeout = 10000
public_api_address = "0.0.0.0:8200"
private_api_address = "[::1]:8091"
public_allow_origin = ["https://a.example"]
private_allow_origin = ["*"]
json_payload_size = 65536
server_restart = { max_retries = 5, retry_timeout = 1000 }

[network]
max_incoming_connections = 64
max_outgoing_connections = 32
tcp_nodelay = false
tcp_keep_alive = 60000
tcp_connect_retry_timeout = 15000
tcp_connect_max_retries = 10

[mempool]
events_pool_capacity.network_requests_capacity = 512
events_pool_capacity.network_events_capacity = 512
events_pool_capacity.internal_events_capacity = 128
events_pool_capacity.api_requests_capacity = 1024
flush_pool_strategy = { type = "never", timeout = 5 }

[[connect_list.peers]]
address = "127.0.0.1:6333"
public_key = ")" + K1 + R"("

[[connect_list.peers]]
public_key = ")" + upper(K2) + R"("
address = "node2.example:6334"
name = "skipped"
)";

// What the writer makes of the values in DOCUMENT. Keys come out sorted, but plain values go
// before subtables, so state_update_timeout stands ahead of [api.server_restart]. A list of one
// origin becomes a bare string, while the list holding "*" stays an array. The upper-case hex of
// the second key comes back in lower case, and both the unknown name of that peer and the timeout
// beside the "never" strategy are gone.
const std::string WRITTEN = R"([api]
json_payload_size = 65536
private_allow_origin = [ "*" ]
private_api_address = "[::1]:8091"
public_allow_origin = "https://a.example"
public_api_address = "0.0.0.0:8200"
state_update_timeout = 10000

[api.server_restart]
max_retries = 5
retry_timeout = 1000

[[connect_list.peers]]
address = "127.0.0.1:6333"
public_key = ")" + K1 + R"("

[[connect_list.peers]]
address = "node2.example:6334"
public_key = ")" + K2 + R"("

[mempool.events_pool_capacity]
api_requests_capacity = 1024
internal_events_capacity = 128
network_events_capacity = 512
network_requests_capacity = 512

[mempool.flush_pool_strategy]
type = "never"

[network]
max_incoming_connections = 64
max_outgoing_connections = 32
tcp_connect_max_retries = 10
tcp_connect_retry_timeout = 15000
tcp_keep_alive = 60000
tcp_nodelay = false
)";

// The four tables of a private configuration, read and written together.
struct Tables {
  NodeApiConfig api;
  NetworkConfiguration network;
  MemoryPoolConfig mempool;
  // Order counts for this and the members above: the tests fill Tables by position, as api,
  // network, mempool, connect_list.
  ConnectListConfig connect_list;
  // Compares member by member, which lets EXPECT_EQ judge a whole document at once; a table added
  // to this struct is compared with no further change.
  bool operator==(const Tables&) const = default;
};

// Parses the text anew for each of the four keys, so each key must be present: read_table reports
// a missing one as a test failure of its own, even where the record could do with defaults.
Tables read_tables(std::string_view text) {
  Tables tables;
  auto api = read_table<NodeApiConfig>(text, "api");
  auto network = read_table<NetworkConfiguration>(text, "network");
  auto mempool = read_table<MemoryPoolConfig>(text, "mempool");
  auto connect_list = read_table<ConnectListConfig>(text, "connect_list");
  // Not fatal, because a function that returns a value cannot use the ASSERT macros. The checks
  // below are therefore needed: a table that failed to read is not dereferenced and keeps its
  // default, and the caller's comparison still runs.
  EXPECT_TRUE(api && network && mempool && connect_list) << text;
  if (api) tables.api = *api;
  if (network) tables.network = *network;
  if (mempool) tables.mempool = *mempool;
  if (connect_list) tables.connect_list = *connect_list;
  return tables;
}

// Hands the writer's result on instead of unwrapping it, since rendering can fail, for example on
// an integer too large for TOML; callers must check it before use.
tarvel_records::Result<std::string> write_tables(const Tables& tables) {
  tarvel_records::Node root = tarvel_records::table_node();
  // to_toml is found through the namespace of its argument, which is why no using declaration
  // names it. The order of these calls does not show in the output: network is added second but
  // written last, because the writer sorts the keys.
  root.add("api", to_toml(tables.api))
      .add("network", to_toml(tables.network))
      .add("mempool", to_toml(tables.mempool))
      .add("connect_list", to_toml(tables.connect_list));
  return tarvel_records::render_toml(root);
}

// Goes round the full circle: DOCUMENT to records, records to WRITTEN, WRITTEN to the same
// records. The two texts differ in order and spelling, so the first and last comparisons show that
// both forms mean the same configuration.
TEST(NodeConfigFile, ReadsAndWritesTheTablesOfAPrivateConfiguration) {
  // Filled by position. The values come from DOCUMENT, with two things absent from it: the
  // handshake timeout is nullopt as no key sets it, and the strategy is never() without the 5
  // written next to it.
  const Tables expected{
      NodeApiConfig{10000, address("0.0.0.0:8200"), address("[::1]:8091"), AllowOrigin::whitelist({"https://a.example"}),
                    AllowOrigin::whitelist({"*"}), 65536, ServerRestartPolicy{5, 1000}},
      NetworkConfiguration{64, 32, false, 60000, 15000, 10, std::nullopt},
      MemoryPoolConfig{{512, 512, 128, 1024}, FlushPoolStrategy::never()},
      ConnectListConfig{{{"127.0.0.1:6333", key(K1)}, {"node2.example:6334", key(K2)}}},
  };
  EXPECT_EQ(read_tables(DOCUMENT), expected);
  auto written = write_tables(expected);
  // Fatal, as the lines after it dereference the result.
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, WRITTEN);
  EXPECT_EQ(read_tables(*written), expected);
}

// Shows which defaults reach the file. Addresses, allowed origins, payload size, keep-alive and
// handshake timeout have no line when unset, and reading the text back must give the same unset
// values.
TEST(NodeConfigFile, WritesTheDefaults) {
  auto written = write_tables(Tables{});
  ASSERT_TRUE(written) << written.error().message();
  // The empty peer list is written out as `peers = []`. Without it there would be no connect_list
  // key, and read_tables below would fail on the lookup.
  EXPECT_EQ(*written, R"([api]
state_update_timeout = 10000

[api.server_restart]
max_retries = 20
retry_timeout = 500

[connect_list]
peers = []

[mempool.events_pool_capacity]
api_requests_capacity = 1024
internal_events_capacity = 128
network_events_capacity = 512
network_requests_capacity = 512

[mempool.flush_pool_strategy]
timeout = 20
type = "timeout"

[network]
max_incoming_connections = 128
max_outgoing_connections = 128
tcp_connect_max_retries = 10
tcp_connect_retry_timeout = 15000
tcp_nodelay = true
)");
  EXPECT_EQ(read_tables(*written), Tables{});
}

// --- api -------------------------------------------------------------------

TEST(NodeApiConfig, ReadsOptionalsDefaultsAndArrays) {
  // state_update_timeout is the one key this table needs. The value given equals the default, so
  // the whole record must equal a default one, and the unknown key `other` is passed over whatever
  // its type.
  auto minimal = read_table<NodeApiConfig>("[api]\nstate_update_timeout = 10000\nother = [1, \"x\"]", "api");
  ASSERT_TRUE(minimal) << minimal.error().full_message();
  EXPECT_EQ(*minimal, NodeApiConfig{});

  auto zeros = read_table<NodeApiConfig>(
      "api = { state_update_timeout = 0, json_payload_size = 0, public_api_address = \"[0:0::1]:80\", "
      "public_allow_origin = \"a.com,b.com\", private_allow_origin = [], "
      "server_restart = [65535, 0] }",
      "api");
  ASSERT_TRUE(zeros) << zeros.error().full_message();
  EXPECT_EQ(*zeros, (NodeApiConfig{0, address("[::1]:80"), std::nullopt, AllowOrigin::whitelist({"a.com,b.com"}),
                                   AllowOrigin::whitelist({}), 0, ServerRestartPolicy{65535, 0}}));
  // Addresses are written in their normal form.
  EXPECT_NE(render_under("api", to_toml(*zeros)).find("public_api_address = \"[::1]:80\""), std::string::npos);

  // The array form takes the fields in declaration order. Six elements are enough, since the
  // seventh, the restart policy, falls back to its default of 20 retries and 500 between them.
  auto six = read_table<NodeApiConfig>("api = [1, \"127.0.0.1:1\", \"[::1]:2\", \"*\", [\"x\", \"y\"], 3]", "api");
  ASSERT_TRUE(six) << six.error().full_message();
  EXPECT_EQ(*six, (NodeApiConfig{1, address("127.0.0.1:1"), address("[::1]:2"), AllowOrigin::any(),
                                 AllowOrigin::whitelist({"x", "y"}), 3, ServerRestartPolicy{}}));
  // With all seven elements, the last one may itself be a table: the forms can be mixed from one
  // level to the next.
  auto seven = read_table<NodeApiConfig>(
      "api = [1, \"127.0.0.1:1\", \"[::1]:2\", \"*\", \"*\", 3, { max_retries = 1, retry_timeout = 2 }]", "api");
  ASSERT_TRUE(seven) << seven.error().full_message();
  EXPECT_EQ(seven->server_restart, (ServerRestartPolicy{1, 2}));

  // A policy under its own header reads like the inline one; this is the form the writer produces.
  auto policy = read_table<NodeApiConfig>(
      "[api]\nstate_update_timeout = 1\n[api.server_restart]\nmax_retries = 5\nretry_timeout = 1000", "api");
  ASSERT_TRUE(policy) << policy.error().full_message();
  EXPECT_EQ(policy->server_restart, (ServerRestartPolicy{5, 1000}));
}

// Each row pairs a faulty document with its message. Dates are the odd ones: a date-time where a
// struct is expected is read like a table without any known key, so the message names the first
// missing field and not a wrong type.
TEST(NodeApiConfig, RefusesWithFixedTexts) {
  // Holds the one required key and leaves the [api] table open, so that a row can append either a
  // further key or a subtable and fail on that part alone.
  const std::string head = "[api]\nstate_update_timeout = 1\n";
  const Case cases[] = {
      {"[api]", "missing field `state_update_timeout`"},
      {"api = 1979-05-27T07:32:00Z", "missing field `state_update_timeout`"},
      {"api = \"x\"", "invalid type: string \"x\", expected struct NodeApiConfig"},
      {"[api]\nstate_update_timeout = -1", "invalid value: integer `-1`, expected u64"},
      {"[api]\nstate_update_timeout = \"1\"", "invalid type: string \"1\", expected u64"},
      {head + "public_api_address = 8080", "invalid type: integer `8080`, expected socket address"},
      {head + "public_api_address = \"localhost:8080\"", "invalid socket address syntax"},
      {head + "private_api_address = \"::1:8080\"", "invalid socket address syntax"},
      {head + "public_allow_origin = { a = 1 }", "invalid type: map, expected a list of hosts or \"*\""},
      {head + "public_allow_origin = [1]", "invalid type: integer `1`, expected a string"},
      {head + "server_restart = { retry_timeout = 500 }", "missing field `max_retries`"},
      {head + "server_restart = { max_retries = 5 }", "missing field `retry_timeout`"},
      {head + "[api.server_restart]", "missing field `max_retries`"},
      {head + "server_restart = { max_retries = 65536, retry_timeout = 1 }",
       "invalid value: integer `65536`, expected u16"},
      {head + "server_restart = { max_retries = -1, retry_timeout = 1 }", "invalid value: integer `-1`, expected u16"},
      {head + "server_restart = 5", "invalid type: integer `5`, expected struct ServerRestartPolicy"},
      {head + "server_restart = 1979-05-27", "missing field `max_retries`"},
      {head + "server_restart = [5]", "invalid length 1, expected struct ServerRestartPolicy with 2 elements"},
      {head + "server_restart = [5, 1, 2]", "invalid length 3, expected struct ServerRestartPolicy with 2 elements"},
      {"api = [1, \"127.0.0.1:1\", \"[::1]:2\", \"*\", \"*\"]",
       "invalid length 5, expected struct NodeApiConfig with 7 elements"},
      {"api = [1, \"127.0.0.1:1\", \"[::1]:2\", \"*\", \"*\", 3, [1, 2], 8]",
       "invalid length 8, expected struct NodeApiConfig with 7 elements"},
  };
  // If a faulty document were accepted, read_error would give "<read>", which matches no row, so
  // the acceptance shows up as a plain mismatch.
  for (const auto& c : cases) EXPECT_EQ(read_error<NodeApiConfig>(c.text, "api"), c.message) << c.text;
  // Goes through JSON because TOML forbids a repeated key: the parser would refuse the document
  // before the record's own check for duplicates could run.
  EXPECT_EQ(tarvel_records::from_json<NodeApiConfig>(R"({"state_update_timeout": 1, "state_update_timeout": 1})")
                .error()
                .message(),
            "duplicate field `state_update_timeout`");
}

TEST(NodeApiConfig, AllowedOriginsReadBackEqual) {
  // A list whose only origin is "*" must not come back as any origin: the
  // node rewrites its file when a peer is added.
  const AllowOrigin origins[] = {AllowOrigin::any(), AllowOrigin::whitelist({"a.com,b.com"}),
                                 AllowOrigin::whitelist({}), AllowOrigin::whitelist({"*"}),
                                 AllowOrigin::whitelist({"x", "y"})};
  // Both origin fields get the same value, so reading and writing are checked for each of them.
  // The value must survive the shorthand forms, where a bare "*" stands for any origin and an
  // array of "*" for a list with that one entry.
  for (const auto& origin : origins) {
    NodeApiConfig api;
    api.public_allow_origin = origin;
    api.private_allow_origin = origin;
    const std::string text = render_under("api", to_toml(api));
    EXPECT_EQ(read_table<NodeApiConfig>(text, "api").value(), api) << text;
  }
}

// Fields are unsigned 64-bit, but a TOML integer is signed. 9223372036854775808 is 2^63, one more
// than the format can hold, and must be refused with the full path of the key; 2^63 - 1 is the
// last value that can be written.
TEST(NodeApiConfig, IntegersBeyondTomlFailToWrite) {
  NodeApiConfig api;
  api.server_restart.retry_timeout = 9223372036854775808ULL;
  // The error comes from render_toml and not from to_toml: building the tree takes the value as it
  // is, and the range is judged when the text is made.
  EXPECT_EQ(tarvel_records::render_toml(tarvel_records::table_node().add("api", to_toml(api))).error().message(),
            "integer `9223372036854775808` for key `api.server_restart.retry_timeout` is out of range: TOML "
            "integers are at most 9223372036854775807");
  api.server_restart.retry_timeout = 9223372036854775807ULL;
  EXPECT_TRUE(tarvel_records::render_toml(tarvel_records::table_node().add("api", to_toml(api))));
}

// --- validate ----------------------------------------------------------------

NodeConfig valid_config() {
  // Defaults plus a single pair of validator keys, as an empty validator list is refused. Rows
  // below start from this, so an error in a row comes from that row's change.
  NodeConfig config;
  config.consensus.validator_keys = {tarvel::ValidatorKeys{key(K1), key(K2)}};
  return config;
}

// validate() reports one error, the first it meets, and the rows with two faults fix which comes
// first: max_retries, then retry_timeout, both ahead of the event capacities; internal capacity
// ahead of network requests; keep-alive ahead of the handshake timeout; the validator list after
// that. Moving a check inside validate() can break these rows even if each single check still
// works.
TEST(NodeConfig, ValidateChecksInOrder) {
  struct Row {
    const char* what;
    // Applied to a fresh valid_config() for each row, so changes do not add up from one row to the
    // next.
    std::function<void(NodeConfig&)> change;
    std::optional<std::string> message;  // none: accepted
  };
  // Builds the change for one bad or good value. The inner lambda copies v, since the parameter is
  // gone by the time the row is run. Accepted values are those above 2 and below 65536, so the
  // rows sit on 2, 3, 65535 and 65536.
  const auto internal = [](std::uint64_t v) {
    return [v](NodeConfig& c) { c.mempool.events_pool_capacity.internal_events_capacity = v; };
  };
  // Same shape with a lower floor: 1 is accepted here while the internal capacity needs at least
  // 3. The upper end is the same.
  const auto requests = [](std::uint64_t v) {
    return [v](NodeConfig& c) { c.mempool.events_pool_capacity.network_requests_capacity = v; };
  };
  // Both ends are accepted, so 1000 and 32767999 pass while 999 and 32768000 fail. An explicit 0
  // is refused too; to have no keep-alive the field must be left unset.
  const auto keep_alive = [](std::uint64_t v) { return [v](NodeConfig& c) { c.network.tcp_keep_alive = v; }; };
  const Row rows[] = {
      {"defaults", [](NodeConfig&) {}, std::nullopt},
      {"internal 2", internal(2), "internal_events_capacity(2) must be strictly larger than 2"},
      {"internal 3", internal(3), std::nullopt},
      {"internal 0", internal(0), "internal_events_capacity(0) must be strictly larger than 2"},
      {"internal 65535", internal(65535), std::nullopt},
      {"internal 65536", internal(65536), "internal_events_capacity(65536) must be smaller than 65536"},
      {"requests 0", requests(0), "network_requests_capacity(0) must be strictly larger than 0"},
      {"requests 1", requests(1), std::nullopt},
      {"requests 65535", requests(65535), std::nullopt},
      {"requests 65536", requests(65536), "network_requests_capacity(65536) must be smaller than 65536"},
      {"internal 0 and requests 0", [](NodeConfig& c) { c.mempool.events_pool_capacity = {0, 512, 0, 1024}; },
       "internal_events_capacity(0) must be strictly larger than 2"},
      {"internal 70000 and max_retries 0",
       [](NodeConfig& c) {
         // 70000 is over the limit and would be reported if it were alone; the expected message
         // shows that the restart policy is judged first.
         c.mempool.events_pool_capacity.internal_events_capacity = 70000;
         c.api.server_restart.max_retries = 0;
       },
       "`server_restart.max_retries` must be strictly larger than 0"},
      {"both policy values 0", [](NodeConfig& c) { c.api.server_restart = {0, 0}; },
       "`server_restart.max_retries` must be strictly larger than 0"},
      {"requests 65536 and retry_timeout 0",
       [](NodeConfig& c) {
         // As above for the second policy field: retry_timeout too is judged before the
         // capacities.
         c.mempool.events_pool_capacity.network_requests_capacity = 65536;
         c.api.server_restart.retry_timeout = 0;
       },
       "`server_restart.retry_timeout` must be strictly larger than 0"},
      {"unchecked capacities",
       [](NodeConfig& c) {
         // Values that the two checked capacities would refuse, 0 and 70000, are accepted for
         // these two, which have no range check in validate().
         c.mempool.events_pool_capacity.network_events_capacity = 0;
         c.mempool.events_pool_capacity.api_requests_capacity = 70000;
       },
       std::nullopt},
      {"keep-alive 999", keep_alive(999), "tcp_keep_alive(999) must be between 1000 and 32767999 milliseconds"},
      {"keep-alive 1000", keep_alive(1000), std::nullopt},
      {"keep-alive 32767999", keep_alive(32767999), std::nullopt},
      {"keep-alive 32768000", keep_alive(32768000),
       "tcp_keep_alive(32768000) must be between 1000 and 32767999 milliseconds"},
      {"keep-alive 0", keep_alive(0), "tcp_keep_alive(0) must be between 1000 and 32767999 milliseconds"},
      {"keep-alive 0 and max_retries 0",
       [](NodeConfig& c) {
         // Puts the restart policy ahead of the network settings.
         c.network.tcp_keep_alive = 0;
         c.api.server_restart.max_retries = 0;
       },
       "`server_restart.max_retries` must be strictly larger than 0"},
      {"handshake 0", [](NodeConfig& c) { c.network.handshake_timeout = 0; },
       "handshake_timeout(0) must be strictly larger than 0"},
      {"handshake 1", [](NodeConfig& c) { c.network.handshake_timeout = 1; }, std::nullopt},
      {"handshake 0 and keep-alive 0",
       [](NodeConfig& c) {
         // Within the network settings, keep-alive is judged before the handshake timeout.
         c.network.handshake_timeout = 0;
         c.network.tcp_keep_alive = 0;
       },
       "tcp_keep_alive(0) must be between 1000 and 32767999 milliseconds"},
      {"no validator", [](NodeConfig& c) { c.consensus.validator_keys.clear(); },
       "Consensus configuration must have at least one validator."},
      {"handshake 0 and no validator",
       [](NodeConfig& c) {
         // The validator list is judged after the network settings, so the handshake error hides
         // the empty list.
         c.network.handshake_timeout = 0;
         c.consensus.validator_keys.clear();
       },
       "handshake_timeout(0) must be strictly larger than 0"},
  };
  for (const auto& row : rows) {
    NodeConfig config = valid_config();
    row.change(config);
    // Taken after the change and compared after the call: validate() judges the configuration and
    // must leave it as it was, whether it accepts or refuses.
    const NodeConfig before = config;
    auto result = config.validate();
    EXPECT_EQ(config, before) << row.what;
    if (row.message) {
      // Fatal because error() may be called only on a refusal. It leaves the whole test, so the
      // rows after a wrongly accepted one are not tried.
      ASSERT_FALSE(result) << row.what;
      EXPECT_EQ(result.error().message(), *row.message) << row.what;
    } else {
      // The streamed part is evaluated only if the expectation fails, so error() is not called on
      // an accepted configuration.
      EXPECT_TRUE(result) << row.what << ": " << result.error().message();
    }
  }
}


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

  // In an array the keep-alive cannot be left out, as it holds the fourth place. The handshake
  // timeout has no place at all and stays nullopt, which is why the full length is 6 although the
  // record has seven fields.
  auto array = read_table<NetworkConfiguration>("network = [1, 2, false, 3, 4, 5]", "network");
  ASSERT_TRUE(array) << array.error().full_message();
  EXPECT_EQ(*array, (NetworkConfiguration{1, 2, false, 3, 4, 5, std::nullopt}));
}

TEST(NetworkConfiguration, RefusesWithFixedTexts) {
  // The first two required fields, so that the rows get past them. Missing fields are named in
  // declaration order: with neither tcp_nodelay nor the retry timeout given, the message names
  // tcp_nodelay. A bad value is reported before any missing field, as the row with -1 and nothing
  // else shows.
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
  // Neither optional field is set, so neither gets a line; an unset keep-alive must not turn into
  // a 0, which would read back as a set value.
  const std::string defaults = render_under("network", to_toml(NetworkConfiguration{}));
  EXPECT_EQ(defaults,
            "[network]\nmax_incoming_connections = 128\nmax_outgoing_connections = 128\n"
            "tcp_connect_max_retries = 10\ntcp_connect_retry_timeout = 15000\ntcp_nodelay = true\n");
  EXPECT_EQ(read_table<NetworkConfiguration>(defaults, "network").value(), NetworkConfiguration{});

  // A different number in nearly every field makes a swapped pair visible. The keep-alive of 0
  // must be written, since it is set.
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
  // The bound is 876000 hours, about 3.15e12 milliseconds. A conversion that wrapped to a negative
  // or small duration would fall below it, while the exact cap is left open.
  EXPECT_GT(network.effective_handshake_timeout(), std::chrono::hours(24 * 365 * 100));
}

// --- mempool -----------------------------------------------------------------

TEST(MemoryPoolConfig, ReadsCapacitiesAndStrategies) {
  // Dotted keys build the same subtable as a header would. The timeout next to "never" is ignored
  // and leaves no trace in the record.
  auto dotted = read_table<MemoryPoolConfig>(
      "[mempool]\nevents_pool_capacity.network_requests_capacity = 512\n"
      "events_pool_capacity.network_events_capacity = 512\nevents_pool_capacity.internal_events_capacity = 128\n"
      "events_pool_capacity.api_requests_capacity = 1024\nflush_pool_strategy = { type = \"never\", timeout = 5 }\n",
      "mempool");
  ASSERT_TRUE(dotted) << dotted.error().full_message();
  EXPECT_EQ(*dotted, (MemoryPoolConfig{{512, 512, 128, 1024}, FlushPoolStrategy::never()}));

  // Array form in the order network requests, network events, internal events, API requests. It
  // keeps the whole document on one line, as the cases are spliced into an inline table. Zeros are
  // read without complaint, since ranges are left to validate().
  const std::string capacity = "events_pool_capacity = [1, 0, 3, 0]";
  const struct {
    // Appended straight after the capacity, hence the leading comma; the empty text stands for a
    // table with no strategy.
    std::string text;
    // What must come out. Key order does not matter, so timeout may precede type. The timeout is
    // looked at only for the "timeout" type: "immediate" accepts even a string there, and "never"
    // in array form ignores what follows it.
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
  // One element is enough, because the strategy has a default; an empty array is refused, as the
  // capacities have none.
  auto positional = read_table<MemoryPoolConfig>("mempool = [[1, 2, 3, 4]]", "mempool");
  ASSERT_TRUE(positional) << positional.error().full_message();
  EXPECT_EQ(*positional, (MemoryPoolConfig{{1, 2, 3, 4}, FlushPoolStrategy::timeout(20)}));
  auto both = read_table<MemoryPoolConfig>("mempool = [[1, 2, 3, 4], [\"never\"]]", "mempool");
  ASSERT_TRUE(both) << both.error().full_message();
  EXPECT_EQ(*both, (MemoryPoolConfig{{1, 2, 3, 4}, FlushPoolStrategy::never()}));
}

TEST(MemoryPoolConfig, RefusesWithFixedTexts) {
  // Ends inside the capacity subtable, so a row must open a new header before adding a strategy.
  // Going back to [mempool] is allowed, as until then TOML has met that table only as the parent
  // of another.
  const std::string capacity = "[mempool.events_pool_capacity]\nnetwork_requests_capacity = 1\n"
                               "network_events_capacity = 2\ninternal_events_capacity = 3\napi_requests_capacity = 4\n";
  // In the array form of a strategy the tag is taken off before the rest is counted: ["timeout"]
  // is reported as length 0 and ["timeout", 1, 2] as length 2, against the 1 expected. A date is
  // refused here by its type, unlike for the structs, where it reads as a table without known
  // keys.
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

  // Repeated keys again need JSON. The strategy is read on its own here, without a pool table
  // around it.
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

  // timeout(0) is among them to show that a zero timeout is written and does not come back as the
  // default of 20.
  for (const auto& strategy : {FlushPoolStrategy::never(), FlushPoolStrategy::immediate(), FlushPoolStrategy::timeout(0)}) {
    // Four different capacities, so that two fields swapped in writing or reading would make the
    // comparison fail.
    const MemoryPoolConfig mempool{{0, 1, 2, 3}, strategy};
    const std::string text = render_under("mempool", to_toml(mempool));
    EXPECT_EQ(read_table<MemoryPoolConfig>(text, "mempool").value(), mempool) << text;
  }
  // Strategies without a timeout write the tag alone. Any key will do for the wrapping table, as
  // only the record's own lines matter here.
  EXPECT_EQ(render_under("s", to_toml(FlushPoolStrategy::never())), "[s]\ntype = \"never\"\n");
  EXPECT_EQ(render_under("s", to_toml(FlushPoolStrategy::immediate())), "[s]\ntype = \"immediate\"\n");
}

// The pool's capacity: absent (as in every file written before it existed)
// it is the default, and the default is not written; any other value is
// written and read back. The positional form does not carry it.
TEST(MemoryPoolConfig, PoolCapacityDefaultsWhenAbsentAndIsWrittenWhenSet) {
  const std::string capacity = "[mempool.events_pool_capacity]\nnetwork_requests_capacity = 1\n"
                               "network_events_capacity = 2\ninternal_events_capacity = 3\napi_requests_capacity = 4\n";
  // This document has no strategy either, so both defaulted fields are left out at once and the
  // read must still succeed.
  auto old_file = read_table<MemoryPoolConfig>(capacity, "mempool");
  ASSERT_TRUE(old_file) << old_file.error().full_message();
  EXPECT_EQ(old_file->tx_pool_capacity, 20'000u);
  // The array already has both of its elements and still gives the default: there is no third
  // place for this value, and a third element would be refused for its length.
  EXPECT_EQ(read_table<MemoryPoolConfig>("mempool = [[1, 2, 3, 4], [\"never\"]]", "mempool")->tx_pool_capacity, 20'000u);

  // The key has to come before the capacity text. Appended after it, the line would belong to
  // [mempool.events_pool_capacity] and not to the pool table.
  auto set = read_table<MemoryPoolConfig>("[mempool]\ntx_pool_capacity = 7\n" + capacity, "mempool");
  ASSERT_TRUE(set) << set.error().full_message();
  EXPECT_EQ(set->tx_pool_capacity, 7u);
  EXPECT_EQ(read_error<MemoryPoolConfig>("[mempool]\ntx_pool_capacity = -1\n" + capacity, "mempool"),
            "invalid value: integer `-1`, expected u64");

  MemoryPoolConfig mempool;
  mempool.tx_pool_capacity = 7;
  const std::string text = render_under("mempool", to_toml(mempool));
  // rfind with position 0 tests for a prefix. A [mempool] header appears here because the table
  // now has a plain value of its own; with defaults, the text starts at the first subtable.
  EXPECT_EQ(text.rfind("[mempool]\ntx_pool_capacity = 7\n", 0), 0u) << text;
  EXPECT_EQ(read_table<MemoryPoolConfig>(text, "mempool").value(), mempool);
  EXPECT_EQ(render_under("mempool", to_toml(MemoryPoolConfig{})).find("tx_pool_capacity"), std::string::npos);

  // Built without valid_config(), so this test adds no validator keys; the expected message is
  // still the one about the pool capacity. Zero is refused here and not on reading, where any u64
  // is accepted.
  NodeConfig config;
  config.mempool.tx_pool_capacity = 0;
  EXPECT_EQ(config.validate().error().message(), "tx_pool_capacity(0) must be strictly larger than 0");
}

}  // namespace
