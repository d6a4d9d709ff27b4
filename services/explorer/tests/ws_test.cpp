// The explorer's websocket endpoints as clients reach them over loopback:
// on the served ledger (the runtime pushes the endpoints, the commits run
// the after-commit hook), and on a server of the test's own whose slot the
// test holds, to drop the service or announce blocks by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "served_ledger.h"
#include "support.h"
#include "tarvel_api/backends/web/server.h"
#include "tarvel_builtin/api.h"
#include "tarvel_explorer_service/api.h"
#include "tarvel_explorer_service/api/websocket/glue.h"
#include "tarvel_explorer_service/api/websocket/hub.h"
#include "tarvel_testing/log_capture.h"
#include "ws_client.h"

namespace {

using tarvel_api::testing::WsClient;
using tarvel_api::testing::ws_frame;
using tarvel_explorer::api::SubscriptionType;
using tarvel_explorer::api::TransactionFilter;
using tarvel_explorer_test::make_tx;
using tarvel_explorer_test::Tx;
using Event = WsClient::Event;
using namespace tarvel_explorer_service;
using namespace tarvel_explorer_service_test;

const std::string kSuccess = R"({"result":"success","response":null})";

std::string tx_prefix(const std::string& hash) { return R"({"type":"transaction","tx_hash":")" + hash + "\""; }
std::string tx_prefix(const Tx& tx) { return tx_prefix(tx.object_hash().to_hex()); }

// Waits until the client's session has registered with the hub: its
// messages are read only after that, and this one gets an error reply.
void registered(WsClient& client) {
  ASSERT_TRUE(client.send_text("{}"));
  ASSERT_EQ(client.next_text(), R"({"result":"error","description":"missing field `type` at line 1 column 2"})");
}

bool is_block(const std::string& text, std::uint64_t height) {
  return text.starts_with(R"({"type":"block","height":)" + std::to_string(height) + ",");
}

// ---- On the served ledger -----------------------------------------------------

class ServedWs : public ServedLedger {
 protected:
  std::unique_ptr<WsClient> connect(const std::string& route) {
    auto client = std::make_unique<WsClient>(public_port, "/api/explorer/" + route);
    EXPECT_TRUE(client->connected()) << route;
    if (client->connected()) registered(*client);
    return client;
  }
};

TEST_F(ServedWs, ExchangeOnWs) {
  auto client = connect("v1/ws");
  const std::vector<std::pair<std::string, std::string>> exchange = {
      {R"({"payload": []})", R"({"result":"error","description":"missing field `type` at line 1 column 15"})"},
      {R"({"type":"set_subscriptions"})",
       R"({"result":"error","description":"missing field `payload` at line 1 column 28"})"},
      {R"({"type":"subscribe","payload":[]})",
       R"({"result":"error","description":"unknown variant `subscribe`, expected `set_subscriptions` or `transaction` at line 1 column 19"})"},
      {R"({"type":"set_subscriptions","payload":5})",
       R"({"result":"error","description":"invalid type: integer `5`, expected a sequence at line 1 column 39"})"},
      {R"({"type":"set_subscriptions","payload":[]} {})",
       R"({"result":"error","description":"trailing characters at line 1 column 43"})"},
      {R"({"type":"set_subscriptions","payload":[{"type":"blocks"}]})", kSuccess},
  };
  for (const auto& [sent, expected] : exchange) {
    ASSERT_TRUE(client->send_text(sent));
    EXPECT_EQ(client->next_text(), expected) << sent;
  }
  ledger->commit({});
  EXPECT_TRUE(is_block(client->next_text(), 1));

  ASSERT_TRUE(client->ping("\x01\x02\x03"));
  ASSERT_TRUE(client->send_binary("\x01"));
  ASSERT_TRUE(client->send_text("not json"));
  const auto error = client->next_text();
  EXPECT_TRUE(error.starts_with(R"({"result":"error","description":")")) << error;
  EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  ASSERT_TRUE(client->send_text(R"({"type":"set_subscriptions","payload":[{"type":"blocks"}]})"));
  EXPECT_EQ(client->next_text(), kSuccess);
  EXPECT_EQ(client->pongs(), std::vector<std::string>{"\x01\x02\x03"});
}

TEST_F(ServedWs, TransactionsOverTheSocket) {
  auto mine = connect("v1/transactions/subscribe?instance_id=2");
  auto other = connect("v1/transactions/subscribe?instance_id=3");
  auto requester = connect("v1/blocks/subscribe");

  // Errors first: nothing of them reaches the node.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"abc", "odd number of hex digits"},
      {signed_call(99, 0).raw().to_hex(),
       "Execution error with code `core:7` occurred: Cannot dispatch transaction to unknown service with ID 99"},
  };
  for (const auto& [hex, description] : refused) {
    ASSERT_TRUE(requester->send_text(R"({"type":"transaction","payload":{"tx_body":")" + hex + R"("}})"));
    EXPECT_EQ(requester->next_text(), R"({"result":"error","description":")" + description + R"("})");
  }
  std::optional<Tx> sent;
  EXPECT_EQ(ledger->node_channel()->try_receive(sent), tarvel_async::Poll::Empty);

  ASSERT_TRUE(requester->send_text(R"({"type":"transaction","payload":{"tx_body":")" + kT2 + R"("}})"));
  EXPECT_EQ(requester->next_text(), R"({"result":"success","response":{"tx_hash":")" + kT2Hash + R"("}})");
  ASSERT_EQ(ledger->node_channel()->try_receive(sent), tarvel_async::Poll::Item);
  EXPECT_EQ(sent->raw().to_hex(), kT2);

  ledger->commit({*sent});
  const auto text = mine->next_text();
  EXPECT_TRUE(text.starts_with(tx_prefix(kT2Hash) +
                               R"(,"instance_id":2,"method_id":0,"status":{"type":"common_error",)"))
      << text;
  EXPECT_TRUE(is_block(requester->next_text(), 1));
  // The other filter got nothing: its first text is of the next block's
  // transaction of its own instance.
  const auto own = signed_call(3, 0);
  ledger->commit({own});
  EXPECT_TRUE(other->next_text().starts_with(tx_prefix(own)));
}

TEST_F(ServedWs, NotificationsDuringARequestComeAfterItsReply) {
  auto client = connect("v1/ws");
  ASSERT_TRUE(client->send_text(R"({"type":"set_subscriptions","payload":[{"type":"blocks"}]})"));
  ASSERT_EQ(client->next_text(), kSuccess);
  // The first block's text may reach the session before or after the
  // request, and the second block is committed while the request may be
  // open; either way the texts keep their order around the reply.
  ledger->commit({});
  ASSERT_TRUE(client->send_text(R"({"type":"transaction","payload":{"tx_body":")" + kT2 + R"("}})"));
  ledger->commit({});
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(client->next_text());
  const auto reply = std::find(got.begin(), got.end(),
                               R"({"result":"success","response":{"tx_hash":")" + kT2Hash + R"("}})");
  ASSERT_NE(reply, got.end());
  std::erase(got, *reply);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(is_block(got[0], 1)) << got[0];
  EXPECT_TRUE(is_block(got[1], 2)) << got[1];
}

TEST_F(ServedWs, FanOutByRoute) {
  auto blocks = connect("v1/blocks/subscribe");
  auto exact = connect("v1/transactions/subscribe?instance_id=3&method_id=1");
  auto instance = connect("v1/transactions/subscribe?instance_id=3");
  auto all = connect("v1/transactions/subscribe");
  auto method_only = connect("v1/transactions/subscribe?method_id=1");
  auto twice = connect("v1/transactions/subscribe");
  ASSERT_TRUE(twice->send_text(
      R"({"type":"set_subscriptions","payload":[{"type":"transactions"},{"type":"transactions","filter":{"instance_id":3}}]})"));
  ASSERT_EQ(twice->next_text(), kSuccess);

  const auto first = signed_call(3, 1);
  const auto second = signed_call(4, 0);
  ledger->commit({first, second});
  // A block whose only transaction every subscriber of instance 3 gets
  // marks the end of the first block's texts.
  ledger->commit({make_tx(3, 1, 9)});

  EXPECT_TRUE(is_block(blocks->next_text(), 1));
  EXPECT_TRUE(is_block(blocks->next_text(), 2));
  EXPECT_TRUE(exact->next_text().starts_with(tx_prefix(first)));
  EXPECT_TRUE(exact->next_text().starts_with(tx_prefix(make_tx(3, 1, 9))));
  EXPECT_TRUE(instance->next_text().starts_with(tx_prefix(first)));
  EXPECT_TRUE(instance->next_text().starts_with(tx_prefix(make_tx(3, 1, 9))));
  EXPECT_TRUE(all->next_text().starts_with(tx_prefix(first)));
  EXPECT_TRUE(all->next_text().starts_with(tx_prefix(second)));
  EXPECT_TRUE(twice->next_text().starts_with(tx_prefix(first)));
  EXPECT_TRUE(twice->next_text().starts_with(tx_prefix(first)));
  EXPECT_TRUE(twice->next_text().starts_with(tx_prefix(second)));
  // Nothing for "?method_id=1": its first text comes only after it asks.
  ASSERT_TRUE(method_only->send_text(R"({"type":"set_subscriptions","payload":[{"type":"blocks"}]})"));
  EXPECT_EQ(method_only->next_text(), kSuccess);
}

// ---- On a server of the test's own --------------------------------------------

// The websocket routes over a slot the test holds, for the default test
// ledger, whose blocks the test announces itself.
class OwnHub : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  void start() {
    tarvel_builtin::ServiceApiScope scope(tarvel_builtin::ScopeData{
        ledger.blockchain(), tarvel::InstanceDescriptor{2, "explorer"}, ExplorerFactory().artifact_id(),
        tarvel_api::ApiAccess::Public});
    ExplorerApi(ledger.blockchain()).wire_ws(SharedStateRef(*state), scope);
    tarvel_api::ApiBuilder builder;
    builder.public_scope() = std::move(scope).into_inner();
    tarvel_api::ApiAggregator aggregator;
    aggregator.extend({{"explorer", builder}});
    tarvel_api::WebServerConfig config(tarvel_async::SocketAddress{"127.0.0.1", 0});
    auto factory = tarvel_api::make_app_factory(std::move(aggregator), tarvel_api::ApiAccess::Public, config);
    ASSERT_TRUE(factory.has_value());
    tarvel_api::ServerSettings settings;
    settings.listen_address = config.listen_address;
    settings.workers = 2;
    settings.handle_signals = false;
    // A client that stops reading is closed here by the hub's queue bound,
    // however slow the machine: not by a write that outlasts the timeout,
    // nor by the idle timeout (a client that stops reading also sends
    // nothing and answers no ping; on a loaded machine filling its buffers
    // can take longer than the default 30 s, and that close leaves the hub
    // without its warning).
    settings.write_timeout = std::chrono::minutes(10);
    settings.websocket_idle_timeout = std::chrono::minutes(10);
    auto handle = tarvel_api::ServerHandle::start(settings, std::move(*factory));
    ASSERT_TRUE(handle.has_value());
    server.emplace(std::move(*handle));
    port = server->local_address().port;
  }
  void stop() {
    if (server) tarvel_testing::run_sync(server->stop());
    server.reset();
  }

  std::unique_ptr<WsClient> connect(const std::string& route, std::optional<int> receive_buffer = std::nullopt) {
    auto client = std::make_unique<WsClient>(port, "/api/explorer/" + route, receive_buffer);
    EXPECT_TRUE(client->connected()) << route;
    if (client->connected()) registered(*client);
    return client;
  }
  // Commits a block and announces it, as the after-commit hook does.
  tarvel_crypto::Hash commit(std::vector<Tx> txs = {}) {
    const auto hash = ledger.commit(std::move(txs));
    state->broadcast_block(hash);
    return hash;
  }
  // Sends a request and expects the success reply.
  void set(WsClient& client, const std::string& list) {
    ASSERT_TRUE(client.send_text(R"({"type":"set_subscriptions","payload":)" + list + "}"));
    ASSERT_EQ(client.next_text(), kSuccess);
  }

  Ledger ledger;
  std::unique_ptr<SharedState> state = std::make_unique<SharedState>();
  std::optional<tarvel_api::ServerHandle> server;
  std::uint16_t port = 0;
};

TEST_F(OwnHub, NoClientNoHub) {
  commit();
  EXPECT_EQ(state->debug_string(), "SharedState { inner: SharedStateInner { server_addr: None } }");
}

TEST_F(OwnHub, AnEmptyListClearsAndALaterOneTakesEffect) {
  auto client = connect("v1/ws");
  auto marker = connect("v1/blocks/subscribe");
  set(*client, "[]");
  commit();
  ASSERT_TRUE(is_block(marker->next_text(), 1));
  set(*client, R"([{"type":"blocks"}])");
  commit();
  EXPECT_TRUE(is_block(client->next_text(), 2));
}

TEST_F(OwnHub, DroppingTheServiceClosesEveryConnection) {
  for (const bool leaked : {false, true}) {
    SCOPED_TRACE(leaked);
    std::vector<std::unique_ptr<WsClient>> clients;
    clients.push_back(connect("v1/ws"));
    clients.push_back(connect("v1/blocks/subscribe"));
    clients.push_back(connect("v1/transactions/subscribe?instance_id=3"));
    set(*clients[0], R"([{"type":"blocks"}])");
    commit();
    ASSERT_TRUE(is_block(clients[0]->next_text(), ledger.snapshot_height()));
    ASSERT_TRUE(is_block(clients[1]->next_text(), ledger.snapshot_height()));
    set(*clients[2], R"([{"type":"transactions","filter":{"instance_id":3}}])");

    // A connection request holding the slot while the service goes.
    auto holder = leaked ? state->inner() : nullptr;
    state.reset();
    holder.reset();
    for (auto& client : clients) {
      const auto closed = client->next();
      EXPECT_EQ(closed.kind, Event::Kind::Closed);
      EXPECT_EQ(closed.code, 1001);
      EXPECT_EQ(closed.reason, "Explorer service shut down");
    }
    const auto refused =
        tarvel_api::testing::http_request(port, "GET", "/api/explorer/v1/ws",
                                          {{"Upgrade", "websocket"},
                                           {"Connection", "Upgrade"},
                                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                           {"Sec-WebSocket-Version", "13"}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 404u);
    EXPECT_NE(refused->body.find(R"("title":"Server shut down")"), std::string::npos) << refused->body;

    // A new service for the next round, on a new server.
    stop();
    state = std::make_unique<SharedState>();
    start();
  }
}

TEST_F(OwnHub, ANewConnectionAfterTheServerRestartsReceivesTheNextBlock) {
  auto before = connect("v1/blocks/subscribe");
  commit();
  ASSERT_TRUE(is_block(before->next_text(), 1));
  // The API manager restarts its servers when the endpoints change: the
  // hub's loop ends with its worker.
  stop();
  EXPECT_EQ(before->next().kind, Event::Kind::Closed);
  start();
  auto after = connect("v1/blocks/subscribe");
  commit();
  EXPECT_TRUE(is_block(after->next_text(), 2));
}

TEST_F(OwnHub, ALateBlockIsDeliveredOnceReadable) {
  // The same ledger elsewhere gives the hashes of the blocks to come.
  Ledger twin;
  const auto first = twin.commit({});
  const auto second = twin.commit({});
  auto client = connect("v1/blocks/subscribe");
  const auto announced = std::chrono::steady_clock::now();
  state->broadcast_block(second);
  ASSERT_EQ(commit(), first);
  EXPECT_TRUE(is_block(client->next_text(), 1));
  ASSERT_EQ(ledger.commit({}), second);
  EXPECT_TRUE(is_block(client->next_text(), 2));
  EXPECT_GE(std::chrono::steady_clock::now() - announced, BROADCAST_RETRY_DELAY);
}

TEST_F(OwnHub, AClientThatDoesNotReadIsDisconnected) {
  tarvel_testing::LogCapture capture({"tarvel_explorer_service::websocket"}, spdlog::level::warn);
  auto slow = connect("v1/ws", 4096);
  set(*slow, R"([{"type":"blocks"},{"type":"transactions"}])");
  auto good = connect("v1/ws");
  set(*good, R"([{"type":"blocks"},{"type":"transactions"}])");
  const auto closed_line = [&] {
    for (const auto& line : capture.lines()) {
      if (line.find("Closing explorer websocket client 0") != std::string::npos) return true;
    }
    return false;
  };
  // The server must close the slow client once the kernel's send buffer
  // toward it (which grows up to tcp_wmem's largest size), its small receive
  // buffer and its session's queue are full; the good client receives the
  // same texts, so their bytes bound that point whatever the timing.
  std::size_t largest_send_buffer = 4 << 20;
  if (std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem"); wmem) {
    std::size_t least = 0, initial = 0;
    wmem >> least >> initial >> largest_send_buffer;
  }
  std::size_t bytes = 0;
  std::uint64_t nonce = 0;
  // The good client receives every notification in order throughout.
  for (std::uint64_t height = 1; !closed_line(); ++height) {
    ASSERT_LT(bytes, 4 * largest_send_buffer) << "the slow client was never disconnected";
    std::vector<Tx> txs;
    for (int i = 0; i < 50; ++i, ++nonce) {
      txs.push_back(make_tx(3, static_cast<std::uint32_t>(nonce / 256), static_cast<std::uint8_t>(nonce % 256)));
    }
    commit(txs);
    const auto block = good->next_text();
    ASSERT_TRUE(is_block(block, height));
    bytes += block.size();
    for (const auto& tx : txs) {
      const auto text = good->next_text();
      ASSERT_TRUE(text.starts_with(tx_prefix(tx)));
      bytes += text.size();
    }
  }
  // What the slow client finds: the texts the server had sent, then the end.
  for (;;) {
    const auto event = slow->next();
    if (event.kind == Event::Kind::Closed) {
      EXPECT_TRUE(event.code == 1008 || event.code == 1005) << event.code;
      if (event.code == 1008) {
        EXPECT_EQ(event.reason, SLOW_CLIENT_REASON);
      }
      break;
    }
  }
  // The hub forgot it: the good client is still served alone.
  commit();
  EXPECT_TRUE(is_block(good->next_text(), ledger.snapshot_height()));
}

TEST_F(OwnHub, MalformedInputEndsOnlyItsConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;  // 0: the client cuts the connection
  };
  const std::vector<Case> cases = {
      {"unmasked frame", ws_frame(0x1, "x", true, false), 1002},
      {"reserved opcode", ws_frame(0x3, "x"), 1002},
      {"reserved bits", ws_frame(0x1, "x", true, true, 4), 1002},
      {"invalid UTF-8", ws_frame(0x1, "\xff\xfe"), 1007},
      {"fragmented ping", ws_frame(0x9, "x", false), 1002},
      {"over the JSON limit", ws_frame(0x1, std::string(tarvel_api::DEFAULT_JSON_PAYLOAD_SIZE + 1, ' ')), 1009},
      {"cut mid-frame", ws_frame(0x1, "abcdef").substr(0, 5), 0},
  };
  auto good = connect("v1/blocks/subscribe");
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto bad = connect("v1/blocks/subscribe");
    const auto height = ledger.snapshot_height() + 1;
    commit();
    ASSERT_TRUE(is_block(bad->next_text(), height));
    ASSERT_TRUE(is_block(good->next_text(), height));
    ASSERT_TRUE(bad->send_raw(test.bytes));
    if (test.code == 0) {
      bad->cut();
    } else {
      const auto closed = bad->next();
      EXPECT_EQ(closed.kind, Event::Kind::Closed);
      EXPECT_EQ(closed.code, test.code);
    }
    // Ids of the ended connections are gone: the good client (id 0) is
    // served alone, and the hub never fails on them.
    commit();
    ASSERT_TRUE(is_block(good->next_text(), height + 1));
  }
  const auto plain = tarvel_api::testing::http_request(port, "GET", "/api/explorer/v1/ws");
  ASSERT_TRUE(plain.has_value());
  EXPECT_GE(plain->status, 400u);
}

TEST(TransactionsSubscription, QueryForms) {
  const std::vector<std::pair<std::string, std::vector<SubscriptionType>>> cases = {
      {"", {SubscriptionType::transactions()}},
      {"instance_id=3", {SubscriptionType::transactions(TransactionFilter{3, std::nullopt})}},
      {"instance_id=3&method_id=1", {SubscriptionType::transactions(TransactionFilter{3, 1})}},
      {"method_id=1", {SubscriptionType::none()}},
      {"instance_id=x", {SubscriptionType::none()}},
  };
  for (const auto& [query, list] : cases) EXPECT_EQ(transactions_subscription(query), list) << query;
}

}  // namespace
