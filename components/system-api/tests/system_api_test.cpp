// The system API's endpoints, answered by a server worker's application
// (the request path of a real server, without sockets) over a ledger on a
// memory database, a shared node state the test refreshes, and the node's
// request channel, whose receiving end the test holds in place of the node.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tarvel/blockchain/schema.h"
#include "tarvel/helpers/user_agent.h"
#include "tarvel_base/quoted.h"
#include "tarvel_api/backends/web/app.h"
#include "tarvel_api/manager.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_system_api/system_api.h"
#include "tarvel_testing/async.h"

namespace tarvel_system_api {
namespace {

using tarvel_api::ApiAccess;
using tarvel_api::Response;
using tarvel_node::ApiRequest;
using tarvel_node::ConnectedPeerAddr;
using Clock = std::chrono::system_clock;
using Json = nlohmann::ordered_json;

// Tests build a `Served`, which wires the system API into an aggregator, and send requests to a
// web application made from it. Reads are answered from the ledger, the node state and the
// surroundings, which a test can change between two requests because the wired handlers share
// them. Posts that are accepted land in the request channel, and `received` drains it. A refused
// post is therefore checked twice: by its answer and by the channel staying empty.
tarvel_crypto::PublicKey peer_key(std::uint8_t byte) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(byte);
  return tarvel_crypto::PublicKey(bytes);
}

// Derived from a fixed seed, so the node has the same keys on each run.
tarvel_crypto::KeyPair keypair(std::uint8_t byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(byte);
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

// What the endpoints read of their surroundings, set by the test.
struct Surroundings {
  // A fixed instant rather than the real clock, so uptime depends only on what a test adds to it.
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'700'000'000));
  // Resetting either version stands for one that is not known, which the API reports as 0.0.0.
  std::optional<tarvel::Version> tarvel_version = tarvel::Version{1, 0, 0, {}, {}};
  std::optional<tarvel::Version> compiler_version = tarvel::Version{12, 2, 0, {}, {}};
};

// The closures share the surroundings and read them at each call. A change made after the API was
// wired therefore shows in the next answer.
Environment environment_of(const std::shared_ptr<Surroundings>& s) {
  return Environment{[s] { return s->now; }, [s] { return s->tarvel_version; }, [s] { return s->compiler_version; },
                     [] { return std::string("Test OS [64-bit]"); }};
}

// One node's system API with a request channel of `capacity`.
struct Served {
  // Members are initialised in the order of their declaration, not of this list: `db` and
  // `transactions` must stay declared before `blockchain`, which is built from them. `state` and
  // `surroundings` have default initialisers and are ready when the body runs.
  explicit Served(std::size_t capacity = 16)
      : db(std::make_shared<tarvel_merkledb_testing::MemoryDatabase>()),
        transactions(tarvel::api_channel<tarvel::Verified<tarvel::AnyTx>>(4)),
        blockchain(db, keypair(1), transactions.first),
        requests(tarvel::api_channel<ApiRequest>(capacity)) {
    // Gives the chain its block at height 0 before any request reads it.
    set_ledger(0, 0, 0);
    // The start time for uptime is read here. The object itself may go away with the constructor,
    // since `wire` copies the API or its sender into the handlers.
    const SystemApi api(blockchain, state, requests.first, environment_of(surroundings));
    tarvel_api::ApiBuilder builder;
    api.wire(builder.private_scope());
    // This name becomes the `system` part of the `/api/system/` path that `request` puts before
    // each target.
    aggregator.extend({{"system", std::move(builder)}});
  }

  // Stores a chain of `height` + 1 blocks and the two counters.
  void set_ledger(std::uint64_t height, std::uint64_t pool, std::uint64_t committed) {
    auto fork = db->fork();
    {
      // The schema and the index work on the fork through a pointer, so they get a scope that ends
      // before the fork is moved from.
      const tarvel::CoreSchema<tarvel_merkledb::Fork*> schema(&fork);
      // Blocks are only ever appended: going from height 0 to 12 pushes 12 hashes, for 13 in all.
      // A height lower than the present one leaves the chain as it is.
      auto hashes = schema.block_hashes_by_height();
      while (hashes.len() < height + 1) hashes.push(tarvel_crypto::Hash::zero());
      // Only the counters are written and no transactions are stored, so the statistics must come
      // from these entries.
      schema.transactions_pool_len_entry().set(pool);
      schema.transactions_len_entry().set(committed);
    }
    // A failure here returns from this function alone; the calling test runs on with the old
    // ledger.
    ASSERT_TRUE(db->merge(std::move(fork).into_patch()).has_value());
  }

  // `access` picks whether the application serves the public or the private scope. The address
  // only fills in the configuration, as no socket is opened.
  tarvel_api::WebApp app(ApiAccess access) const {
    return (*tarvel_api::make_app_factory(aggregator, access,
                                          tarvel_api::WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", 0})))();
  }

  // Static, so that a test driving its own event loop can build a request without going through
  // `request`.
  static tarvel_api::Request make_request(const tarvel_api::WebApp& app, tarvel_api::Method method, std::string target,
                                          std::vector<std::pair<std::string, std::string>> headers) {
    tarvel_api::Request request{std::move(method), std::move(target), {}, app.settings()};
    for (auto& [name, value] : headers) request.headers.append(name, value);
    return request;
  }

  static std::unique_ptr<tarvel_api::BodyStream> body_of(const std::string& body) {
    std::vector<tarvel_crypto::Bytes> chunks;
    // An empty text becomes a body with no chunks at all, not one with an empty chunk.
    if (!body.empty()) chunks.emplace_back(body.begin(), body.end());
    return tarvel_api::make_memory_body(std::move(chunks));
  }

  // Each call makes a new application, so what lasts from one request to the next is held by the
  // ledger, the state and the channel. The call waits for the answer: a post into a full channel
  // would not come back, because nothing drains the channel meanwhile.
  Response request(ApiAccess access, tarvel_api::Method method, std::string target,
                   std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) const {
    const auto web = app(access);
    auto req = make_request(web, std::move(method), "/api/system/" + std::move(target), std::move(headers));
    return tarvel_testing::run_sync(web.handle(std::move(req), body_of(body)));
  }
  Response get(std::string target, ApiAccess access = ApiAccess::Private) const {
    return request(access, tarvel_api::Method::get(), std::move(target));
  }
  // Posts through here go to the private server; tests of the public one call `request` directly.
  Response post(std::string target, std::string body, std::string content_type = "application/json") const {
    return request(ApiAccess::Private, tarvel_api::Method::post(), std::move(target),
                   {{"Content-Type", std::move(content_type)}}, std::move(body));
  }

  // Every request the node would have received so far.
  std::vector<ApiRequest> received() {
    // Draining removes the requests, so a second call returns only those that came in between.
    std::vector<ApiRequest> out;
    for (;;) {
      std::optional<ApiRequest> next;
      // Anything but an item ends the loop, be it an empty channel or a closed one.
      if (requests.second.try_receive(next) != tarvel_async::Poll::Item) break;
      out.push_back(std::move(*next));
    }
    return out;
  }

  std::shared_ptr<tarvel_merkledb_testing::MemoryDatabase> db;
  // No test reads this channel. Keeping the pair holds its receiving end alive beside the sender
  // given to the blockchain.
  std::pair<tarvel::ApiSender<tarvel::Verified<tarvel::AnyTx>>, tarvel::ApiReceiver<tarvel::Verified<tarvel::AnyTx>>>
      transactions;
  tarvel::Blockchain blockchain;
  tarvel_node::SharedNodeState state{1000};
  // `first` is the sender copied into the handlers, `second` the end the node would read.
  std::pair<tarvel::ApiSender<ApiRequest>, tarvel::ApiReceiver<ApiRequest>> requests;
  std::shared_ptr<Surroundings> surroundings = std::make_shared<Surroundings>();
  tarvel_api::ApiAggregator aggregator;
};

// "<status> <body>", or "<status> <title>|<detail>" of a problem.
std::string summary(const Response& response) {
  // An answer of 200 or one without a body is shown as it is. Others are parsed as JSON: status
  // 400 with title `T` and detail `D` gives `400 T|D`, and a missing member gives an empty part. A
  // body that is not JSON throws and fails the test.
  if (response.status == 200 || response.body.empty()) return std::to_string(response.status) + " " + response.body;
  const auto body = Json::parse(response.body);
  return std::to_string(response.status) + " " + body.value("title", "") + "|" + body.value("detail", "");
}

// A missing header gives `nullopt`, which equals no expected text, so comparisons need no separate
// check.
std::optional<std::string> content_type(const Response& response) {
  auto value = response.headers.get("Content-Type");
  if (!value) return std::nullopt;
  return std::string(*value);
}

ConnectedPeerAddr incoming(std::string ip, std::uint16_t port) {
  return ConnectedPeerAddr{ConnectedPeerAddr::In{tarvel_async::SocketAddress{std::move(ip), port}}};
}
ConnectedPeerAddr outgoing(std::string ip, std::uint16_t port) {
  // Braced initialisers are evaluated from left to right: the text is built from `ip` before `ip`
  // is moved into the socket address. Swapping the two would build it from a moved-from string.
  return ConnectedPeerAddr{
      ConnectedPeerAddr::Out{ip + ":" + std::to_string(port), tarvel_async::SocketAddress{std::move(ip), port}}};
}

TEST(SystemApi, Stats) {
  Served node;
  node.set_ledger(12, 0, 31);
  // The 2 is the size of the transaction cache, which comes from the node state and not from the
  // ledger.
  node.state.refresh({}, tarvel_node::NodeRole::auditor(), 2, {});
  // The start time was taken when `Served` was built, so this step alone makes the uptime 360.
  node.surroundings->now += std::chrono::seconds(360);
  const auto answer = node.get("v1/stats");
  EXPECT_EQ(summary(answer), R"(200 {"height":12,"tx_pool_size":0,"tx_count":31,"tx_cache_size":2,"uptime":360})");
  EXPECT_EQ(content_type(answer), "application/json");

  // The same wired API must see the new ledger, as it takes a snapshot for each request. The cache
  // size and uptime stay as they were, and the bare `?` counts as no query.
  node.set_ledger(13, 5, 40);
  EXPECT_EQ(summary(node.get("v1/stats?")),
            R"(200 {"height":13,"tx_pool_size":5,"tx_count":40,"tx_cache_size":2,"uptime":360})");
}

TEST(SystemApi, UptimeCountsWholeSecondsAndIsZeroWhenTheClockWentBack) {
  Served node;
  const auto start = node.surroundings->now;
  struct Case {
    Clock::duration since_start;
    std::uint64_t uptime;
  };
  // Parts of a second are cut off, not rounded: 1999 ms gives 1. Thirty hours are 30 * 3600 =
  // 108000 seconds. Five hours back would turn into a huge unsigned number if negative times were
  // not mapped to 0.
  const std::vector<Case> cases = {
      {std::chrono::seconds(0), 0},          {std::chrono::milliseconds(999), 0}, {std::chrono::seconds(1), 1},
      {std::chrono::milliseconds(1999), 1},  {std::chrono::hours(30), 108000},    {-std::chrono::milliseconds(1), 0},
      {-std::chrono::hours(5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.since_start).count());
    // Set from the saved start rather than added to the last value, so the cases do not depend on
    // each other.
    node.surroundings->now = start + c.since_start;
    EXPECT_EQ(Json::parse(node.get("v1/stats").body).at("uptime"), c.uptime);
  }
}

// The state has never been refreshed here: consensus is on by default but has no majority, hence
// `enabled` and not `active`.
TEST(SystemApi, InfoOfANodeWithoutPeers) {
  Served node;
  const auto answer = node.get("v1/info");
  EXPECT_EQ(summary(answer), R"(200 {"consensus_status":"enabled","connected_peers":[],"tarvel_version":"1.0.0",)"
                             R"("compiler_version":"12.2.0","os_info":"Test OS [64-bit]"})");
  EXPECT_EQ(content_type(answer), "application/json");

  // With both versions unknown the keys must still be there, holding 0.0.0.
  node.surroundings->tarvel_version.reset();
  node.surroundings->compiler_version.reset();
  const auto versions = Json::parse(node.get("v1/info").body);
  EXPECT_EQ(versions.at("tarvel_version"), "0.0.0");
  EXPECT_EQ(versions.at("compiler_version"), "0.0.0");
}

// Connections are matched by the first key of each pair, so `peer_key(11)` is validator 1 and
// `peer_key(99)` is no validator.
TEST(SystemApi, ConsensusStatusAndPeers) {
  // Four validators; this node is validator 0, so it needs two more of them
  // connected for the majority of three.
  const std::vector<tarvel::ValidatorKeys> validators = {
      {peer_key(10), peer_key(20)}, {peer_key(11), peer_key(21)}, {peer_key(12), peer_key(22)}, {peer_key(13), peer_key(23)}};
  using Connections = std::vector<std::pair<tarvel_crypto::PublicKey, ConnectedPeerAddr>>;
  struct Case {
    std::string name;
    bool enabled;
    tarvel_node::NodeRole role;
    Connections connections;
    std::string status;
  };
  // The first case has the same connections as the last: the switch is looked at first and hides a
  // majority that was reached. The auditor case has them too, yet never becomes active, because
  // its own role is not a validator.
  const std::vector<Case> cases = {
      {"switched off, majority reached", false, tarvel_node::NodeRole::validator(tarvel::ValidatorId{0}),
       {{peer_key(11), incoming("127.0.0.1", 4001)}, {peer_key(12), outgoing("127.0.0.1", 4002)}}, "disabled"},
      {"on, one validator connected", true, tarvel_node::NodeRole::validator(tarvel::ValidatorId{0}),
       {{peer_key(11), incoming("127.0.0.1", 4001)}}, "enabled"},
      {"on, a non-validator does not count", true, tarvel_node::NodeRole::validator(tarvel::ValidatorId{0}),
       {{peer_key(11), incoming("127.0.0.1", 4001)}, {peer_key(99), outgoing("127.0.0.1", 4009)}}, "enabled"},
      {"on, an auditor with two validators", true, tarvel_node::NodeRole::auditor(),
       {{peer_key(11), incoming("127.0.0.1", 4001)}, {peer_key(12), outgoing("127.0.0.1", 4002)}}, "enabled"},
      {"on, majority reached", true, tarvel_node::NodeRole::validator(tarvel::ValidatorId{0}),
       {{peer_key(11), incoming("127.0.0.1", 4001)}, {peer_key(12), outgoing("127.0.0.1", 4002)}}, "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case, so no connection or switch carries over.
    Served node;
    node.state.refresh(validators, c.role, 0, c.connections);
    node.state.set_enabled(c.enabled);
    const auto info = Json::parse(node.get("v1/info").body);
    EXPECT_EQ(info.at("consensus_status"), c.status);
    // Peers that do not count towards the majority must be listed all the same.
    ASSERT_EQ(info.at("connected_peers").size(), c.connections.size());
  }

  // Outgoing connections are listed first, whatever the order of the
  // refresh.
  Served node;
  node.state.refresh(validators, tarvel_node::NodeRole::validator(tarvel::ValidatorId{0}), 0,
                     {{peer_key(11), incoming("10.0.0.1", 5001)},
                      {peer_key(12), outgoing("127.0.0.1", 4002)},
                      {peer_key(13), incoming("10.0.0.3", 5003)}});
  const auto peers = Json::parse(node.get("v1/info").body).at("connected_peers");
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].dump(), R"({"address":"127.0.0.1:4002","public_key":")" + peer_key(12).to_hex() +
                                 R"(","direction":"outgoing"})");
  EXPECT_EQ(peers[1].at("direction"), "incoming");
  EXPECT_EQ(peers[2].at("direction"), "incoming");
  // The order among incoming connections is not part of the contract, so the two addresses are
  // sorted before they are compared.
  std::vector<std::string> incoming_addresses{peers[1].at("address"), peers[2].at("address")};
  std::sort(incoming_addresses.begin(), incoming_addresses.end());
  EXPECT_EQ(incoming_addresses, (std::vector<std::string>{"10.0.0.1:5001", "10.0.0.3:5003"}));
}

TEST(SystemApi, ReadEndpointsRefuseQueryParameters) {
  Served node;
  // The declared type turns the literals into strings, which the `+` below needs.
  for (const std::string endpoint : {"v1/info", "v1/stats"}) {
    SCOPED_TRACE(endpoint);
    const auto refused = node.get(endpoint + "?a=1");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(content_type(refused), "application/problem+json");
    EXPECT_EQ(Json::parse(refused.body).at("title"), "Query parse error");
    // A lone `?` or `?&` holds no parameter and must pass.
    EXPECT_EQ(node.get(endpoint + "?").status, 200);
    EXPECT_EQ(node.get(endpoint + "?&").status, 200);
  }
}

TEST(SystemApi, ConsensusSwitch) {
  Served node;
  for (const std::string body : {"{}", R"({"enabled":true,"enabled":false})", R"({"enabled":"yes"})", "[]",
                                 "[false,true]", "5", "not json", ""}) {
    SCOPED_TRACE(body);
    // The title is fixed while the detail depends on the body, so only the start is compared.
    EXPECT_TRUE(summary(node.post("v1/consensus_status", body)).starts_with("400 JSON body parse error|")) << body;
  }
  // The body is good here; the content type alone causes the refusal.
  EXPECT_TRUE(summary(node.post("v1/consensus_status", R"({"enabled":true})", "text/plain"))
                  .starts_with("400 JSON body parse error|"));
  EXPECT_TRUE(node.received().empty());

  for (const std::string body : {R"({"enabled":false,"x":1})", "[false]", R"({"enabled":true})"}) {
    SCOPED_TRACE(body);
    const auto answer = node.post("v1/consensus_status", body);
    EXPECT_EQ(summary(answer), "200 null");
    EXPECT_EQ(content_type(answer), "application/json");
  }
  // All accepted posts arrive, in the order sent. The unknown key of the first one leaves no
  // trace, and the array form gives the same request as the object.
  EXPECT_EQ(node.received(), (std::vector<ApiRequest>{{ApiRequest::SetConsensusEnabled{false}},
                                                      {ApiRequest::SetConsensusEnabled{false}},
                                                      {ApiRequest::SetConsensusEnabled{true}}}));
}

TEST(SystemApi, AddPeer) {
  Served node;
  const std::string hex = peer_key(7).to_hex();
  // Dropping one digit leaves 63, too few for a key.
  const auto short_key = summary(
      node.post("v1/peers", R"({"address":"127.0.0.1:7000","public_key":")" + hex.substr(1) + "\"}"));
  EXPECT_TRUE(short_key.starts_with("400 JSON body parse error|")) << short_key;
  EXPECT_NE(short_key.find("Invalid hex"), std::string::npos) << short_key;
  EXPECT_TRUE(node.received().empty());

  const std::string object = R"({"address":"127.0.0.1:7000","public_key":")" + hex + "\"}";
  const std::string pair = R"(["127.0.0.1:7000",")" + hex + "\"]";
  // The same peer is posted three times and each post is queued: the endpoint does not look for
  // duplicates.
  for (const auto& body : {object, pair, object}) EXPECT_EQ(summary(node.post("v1/peers", body)), "200 null");
  const ApiRequest expected{ApiRequest::AddPeer{{"127.0.0.1:7000", peer_key(7)}}};
  EXPECT_EQ(node.received(), (std::vector<ApiRequest>{expected, expected, expected}));
}

// The address goes into the node's connect list and its configuration file:
// one the node could never dial is refused, and nothing reaches the node.
TEST(SystemApi, AddPeerRefusesAnAddressTheNodeCannotDial) {
  Served node;
  const std::string hex = peer_key(7).to_hex();
  // `dump` escapes quotes and control characters, so each body is valid JSON and the refusal comes
  // from the address check, not from the parser.
  auto body_of = [&](const std::string& address) {
    return Json{{"address", address}, {"public_key", hex}}.dump();
  };
  struct Case {
    std::string address;
    std::string reason;
  };
  // One character over the longest label, 63, which is among the accepted addresses below.
  const std::string long_label(64, 'a');
  // The two addresses with a NUL give their length, 9 + 1 + 5 = 15 and 4 + 1 + 1 + 5 = 11. Without
  // it the string would end at the NUL and the case would test another address.
  const std::vector<Case> refused = {
      {"", "it is empty"},
      {"127.0.0.1", "it has no port"},
      {"node1.example.com", "it has no port"},
      {"127.0.0.1:", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:99999", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:0", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:+80", "the port must be a number from 1 to 65535"},
      {"127.0.0.1: 80", "the port must be a number from 1 to 65535"},
      {"[::1]", "the port must be a number from 1 to 65535"},
      {std::string("127.0.0.1\0:6333", 15), "it holds a control character"},
      {std::string("[::1\0]:6333", 11), "it holds a control character"},
      {"127.0.0.1:6333\n", "it holds a control character"},
      {"127.0.0.1:6333\"\n[private_config]\nlisten_address = \"0.0.0.0:1\"\nx = \"1:2",
       "it holds a control character"},
      {"evil\n[ERROR] forged:6333", "it holds a control character"},
      {"::1:6333", "an IPv6 address goes in brackets, as in [::1]:6333"},
      {"2001:db8::1:6333", "an IPv6 address goes in brackets, as in [::1]:6333"},
      {"[127.0.0.1]:6333", "the text in brackets is not an IPv6 address"},
      {"[::1:6333", "the text in brackets is not an IPv6 address"},
      {"[not v6]:6333", "the text in brackets is not an IPv6 address"},
      {"my host:6333", "the host is neither an IP address nor a host name"},
      {" 127.0.0.1:6333", "the host is neither an IP address nor a host name"},
      {":6333", "the host is neither an IP address nor a host name"},
      {"10.0.0.256:6333", "the host is neither an IP address nor a host name"},
      {"under_score.example:6333", "the host is neither an IP address nor a host name"},
      {"-node.example:6333", "the host is neither an IP address nor a host name"},
      {"node..example:6333", "the host is neither an IP address nor a host name"},
      {"node.example.:6333", "the host is neither an IP address nor a host name"},
      {long_label + ".example:6333", "the host is neither an IP address nor a host name"},
      {std::string(30 * 1024, 'a') + ":6333", "the host is neither an IP address nor a host name"},
      {"n\xc3\xa9ud.example:6333", "the host is neither an IP address nor a host name"},
  };
  for (const auto& c : refused) {
    // Quoted and cut short, since some addresses hold line breaks and one is 30 KiB long.
    SCOPED_TRACE(tarvel::quoted(c.address.substr(0, 80)));
    const auto answer = node.post("v1/peers", body_of(c.address));
    // Fatal, because the lines below parse the body as a problem.
    ASSERT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(content_type(answer), "application/problem+json");
    const auto problem = Json::parse(answer.body);
    EXPECT_EQ(problem.at("title"), "Invalid peer address");
    const std::string detail = problem.at("detail");
    // The leading space joins on to the quoted address, which is left out of the comparison
    // because it may be escaped or shortened.
    EXPECT_NE(detail.find(" is not a peer address: " + c.reason + "; expected host:port"), std::string::npos)
        << detail;
    // Control characters come back escaped, and a long address cut short.
    for (char ch : detail) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << detail;
    EXPECT_LT(detail.size(), 300u) << detail;
  }
  EXPECT_TRUE(node.received().empty());

  // Both ends of the port range are here, 1 and 65535, as are a label of 63 characters and names
  // without a dot. The last host has 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters.
  const std::vector<std::string> accepted = {
      "127.0.0.1:6333", "10.1.2.3:1", "[::1]:6333", "[2001:db8::8a2e:370:7334]:65535", "localhost:6333",
      "node-1.example.com:6333", "1node.example:80", "a:1", std::string(63, 'a') + ".b:6333",
      // The longest host name: 253 characters.
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd') +
          ":6333",
  };
  for (const auto& address : accepted) {
    SCOPED_TRACE(address);
    EXPECT_EQ(summary(node.post("v1/peers", body_of(address))), "200 null");
  }
  std::vector<std::string> sent;
  for (const auto& request : node.received()) {
    // `std::get` throws if a request of another kind got into the channel.
    const auto& add = std::get<ApiRequest::AddPeer>(request.kind);
    EXPECT_EQ(add.info.public_key, peer_key(7));
    sent.push_back(add.info.address);
  }
  // The addresses must reach the node unchanged and in the order posted.
  EXPECT_EQ(sent, accepted);
  // One more `d` makes the host 254 characters, just past the limit, while each label is still
  // short enough.
  const std::string too_long = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(62, 'd') + ":6333";
  EXPECT_EQ(node.post("v1/peers", body_of(too_long)).status, 400);
}

TEST(SystemApi, Shutdown) {
  Served node;
  // None of these bodies would pass as a JSON record, and the target carries a query too: this
  // route must ignore both.
  for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
           {"text/plain", "not json"}, {"application/json", ""}, {"application/json", "{\"a\":1}"}}) {
    SCOPED_TRACE(body);
    const auto answer = node.request(ApiAccess::Private, tarvel_api::Method::post(), "v1/shutdown?x=1",
                                     {{"Content-Type", type}}, body);
    EXPECT_EQ(summary(answer), "200 null");
    EXPECT_EQ(content_type(answer), "application/json");
  }
  // A shutdown is only a message in the channel. The test holds the receiving end and does not act
  // on it, so one `Served` can answer all three.
  EXPECT_EQ(node.received(), (std::vector<ApiRequest>(3, ApiRequest{ApiRequest::Shutdown{}})));
}

TEST(SystemApi, ABrowserOnAnotherOriginIsRefusedBeforeAnyHandler) {
  Served node;
  // The shutdown test sends the same content type without `Origin` and gets 200, so it is the
  // foreign origin that is refused here.
  const auto refused = node.request(ApiAccess::Private, tarvel_api::Method::post(), "v1/shutdown",
                                    {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}}, "x");
  EXPECT_NE(refused.status, 200);
  // Without this header a browser does not let the page read the answer.
  EXPECT_FALSE(refused.headers.get("Access-Control-Allow-Origin").has_value());
  const auto consensus = node.request(ApiAccess::Private, tarvel_api::Method::post(), "v1/consensus_status",
                                      {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
                                      "[false]");
  EXPECT_NE(consensus.status, 200);
  // The status alone would not prove that no handler ran; the empty channel does.
  EXPECT_TRUE(node.received().empty());
}

TEST(SystemApi, ThePublicServerHasNoSystemEndpoints) {
  Served node;
  for (const std::string endpoint : {"v1/info", "v1/stats"}) {
    // The same aggregator is used as for the private server, but the endpoints were wired into its
    // private scope only.
    const auto answer = node.get(endpoint, ApiAccess::Public);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, R"({"title":"Method not found","detail":"API endpoint `/api/system/)" + endpoint +
                               R"(` doesn't exist"})");
  }
  for (const std::string endpoint : {"v1/peers", "v1/consensus_status", "v1/shutdown"}) {
    // `[false]` is a good body for the consensus route alone. All three answer 404, so the missing
    // route is noticed before the body is judged.
    EXPECT_EQ(node.request(ApiAccess::Public, tarvel_api::Method::post(), endpoint,
                           {{"Content-Type", "application/json"}}, "[false]")
                  .status,
              404);
  }
  EXPECT_TRUE(node.received().empty());
}

TEST(SystemApi, PostsFailWhenTheNodeNoLongerListens) {
  Served node;
  { auto gone = std::move(node.requests.second); }
  // The receiving end was moved into a local that died at its closing brace, which closes the
  // channel. Sending then fails at once instead of waiting for room.
  const std::string detail = "Failed to send API request to the node: the node is being shut down";
  // The detail comes from the channel and is the same for all posts; the title is the one each
  // route hands to `send_request`.
  EXPECT_EQ(summary(node.post("v1/peers", R"(["127.0.0.1:7000",")" + peer_key(1).to_hex() + "\"]")),
            "500 Failed to add peer|" + detail);
  EXPECT_EQ(summary(node.post("v1/consensus_status", "[true]")), "500 Failed to set consensus enabled|" + detail);
  const auto shutdown = node.post("v1/shutdown", "");
  EXPECT_EQ(summary(shutdown), "500 Failed to handle shutdown|" + detail);
  EXPECT_EQ(content_type(shutdown), "application/problem+json");
  // The reads go on.
  EXPECT_EQ(node.get("v1/info").status, 200);
  // Neither read endpoint uses the request channel, so its closing must not touch them.
  EXPECT_EQ(node.get("v1/stats").status, 200);
}

// Answers `request` into `answer`; the coroutine takes everything as
// parameters, which its frame owns.
boost::asio::awaitable<void> answer_into(const tarvel_api::WebApp* web, tarvel_api::Request request, std::string body,
                                         std::optional<Response>* answer) {
  *answer = co_await web->handle(std::move(request), Served::body_of(body));
}

TEST(SystemApi, APostWaitsWhileTheChannelIsFullWithoutBlockingItsLoop) {
  // Room for a single request, taken up by the next line, so the post below finds the channel
  // full.
  Served node(1);
  ASSERT_TRUE((node.requests.first.try_send(ApiRequest{ApiRequest::Shutdown{}})).has_value());

  boost::asio::io_context io;
  const auto web = node.app(ApiAccess::Private);
  std::optional<Response> answer;
  auto request = Served::make_request(web, tarvel_api::Method::post(), "/api/system/v1/consensus_status",
                                      {{"Content-Type", "application/json"}});
  // The coroutine gets `web` and `answer` by address, so both must outlive its run. It is spawned
  // on a loop that the test steps by hand, as `request` would wait for an answer that cannot come
  // yet.
  boost::asio::co_spawn(io, answer_into(&web, std::move(request), "[false]", &answer), boost::asio::detached);
  // The loop runs dry with the request still waiting: it was not blocked.
  io.run_for(std::chrono::milliseconds(0));
  // Runs whatever is ready and returns without waiting, so the check below sees the post stuck on
  // the channel alone.
  io.poll();
  EXPECT_FALSE(answer.has_value());

  // Draining the channel takes out the filler and makes the room the waiting post needs.
  EXPECT_EQ(node.received(), std::vector<ApiRequest>{ApiRequest{ApiRequest::Shutdown{}}});
  // A context that ran out of work counts as stopped, and `run` would return at once without this.
  io.restart();
  io.run();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(summary(*answer), "200 null");
  // The filler is already gone, so only the request that waited is left.
  EXPECT_EQ(node.received(), std::vector<ApiRequest>{ApiRequest{ApiRequest::SetConsensusEnabled{false}}});
}

TEST(SystemApiPlugin, WiresFivePrivateEndpointsUnderSystem) {
  Served node;
  // Built from the node's own parts, so the plugin's handlers can be checked against the state and
  // channel this test holds.
  tarvel_node::PluginApiContext context(node.blockchain, node.state, node.requests.first);
  SystemApiPlugin plugin;
  auto endpoints = plugin.wire_api(context);
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].first, "system");
  EXPECT_TRUE(endpoints[0].second.public_scope().web_backend().handlers().empty());
  std::vector<std::string> routes;
  for (const auto& handler : endpoints[0].second.private_scope().web_backend().handlers()) {
    routes.push_back(handler.method.text + " " + handler.name);
  }
  // Handlers are listed in the order `wire` adds them, so a change of that order shows up here
  // too.
  EXPECT_EQ(routes, (std::vector<std::string>{"GET v1/info", "GET v1/stats", "POST v1/peers",
                                              "POST v1/consensus_status", "POST v1/shutdown"}));

  // With the node's own user agent, and the node's state shared, not copied.
  node.aggregator = tarvel_api::ApiAggregator();
  // The plugin's endpoints take the place of those wired with the test's surroundings; the next
  // `get` builds its application from them.
  node.aggregator.extend(std::move(endpoints));
  // Changed after wiring: the answer turns to `disabled` only if the handlers look at this very
  // state.
  node.state.set_enabled(false);
  const auto info = Json::parse(node.get("v1/info").body);
  EXPECT_EQ(info.at("consensus_status"), "disabled");
  // These two no longer come from `Surroundings` but from the build itself, so they must be
  // changed along with the library's version or the compiler.
  EXPECT_EQ(info.at("tarvel_version"), "1.0.0");
  EXPECT_EQ(info.at("compiler_version"), "12.2.0");
  EXPECT_EQ(info.at("os_info"), tarvel::os_info());
  EXPECT_EQ(info.at("connected_peers"), Json::array());
  EXPECT_EQ(summary(node.post("v1/shutdown", "")), "200 null");
  // The shutdown arrived through the sender taken from the plugin's context.
  EXPECT_EQ(node.received().size(), 1u);
}

}  // namespace
}  // namespace tarvel_system_api
