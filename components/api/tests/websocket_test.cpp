// The websocket takeover over loopback: a route that answers with a session
// gets the connection after the 101 answer; the websocket layer's own rules
// (pings, limits, malformed frames) hold before the session sees anything.

#include "tarvel_api/backends/web/websocket.h"

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "http_client.h"
#include "query_types.h"
#include "support.h"
#include "tarvel_api/backends/web.h"
#include "tarvel_api/backends/web/server.h"
#include "tarvel_api/manager.h"
#include "tarvel_async/loop.h"
#include "ws_client.h"

namespace tarvel_api {
namespace {

using testing::WsClient;
using testing::ws_frame;
using Event = WsClient::Event;

// What the echo sessions saw end their connections with.
struct Ends {
  std::mutex mutex;
  std::vector<std::string> errors;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
};

boost::asio::awaitable<void> echo(std::shared_ptr<WebSocket> socket, std::shared_ptr<Ends> ends) {
  for (;;) {
    auto message = co_await socket->read();
    if (!message) {
      std::lock_guard lock(ends->mutex);
      ends->errors.push_back(message.error());
      co_return;
    }
    if (message->kind == WebSocketMessage::Kind::Binary) continue;
    if (message->data == "close") {
      co_await socket->close(1001, "bye");
      co_return;
    }
    if (message->data == "close elsewhere") {
      // Another task closes while this one's last write is under way (the
      // close waits for the write), and the session ends with that write,
      // before the close is done.
      const auto loop = co_await tarvel_async::current_loop();
      boost::asio::post(loop, [loop, socket] {
        tarvel_async::spawn_on(loop, [socket]() -> boost::asio::awaitable<void> { co_await socket->close(1001, "bye"); });
      });
      std::string last = "leaving";
      co_await socket->write_text(std::move(last));
      co_return;
    }
    std::string reply = "echo " + message->data;
    if (!co_await socket->write_text(std::move(reply))) co_return;
  }
}

class WebSocketServer : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Starts the server (stopping the running one) with `adjust` applied to
  // its settings.
  void start(const std::function<void(ServerSettings&)>& adjust = {}) {
    if (server) testing::run_sync(server->stop());
    server.reset();
    ApiBuilder builder;
    auto route = std::make_shared<const RouteFn>(
        [ends = ends](Request, std::unique_ptr<BodyStream>) -> boost::asio::awaitable<ApiResult<Response>> {
          co_return Response::websocket_upgrade(
              [ends](std::shared_ptr<WebSocket> socket) { return echo(std::move(socket), ends); });
        });
    builder.public_scope().web_backend().raw_handler(RequestHandler{"v1/echo", Method::get(), route});
    builder.public_scope().endpoint(
        "v1/plain", [](testing::NoMembers) -> boost::asio::awaitable<ApiResult<std::string>> {
          co_return "ok";
        });
    ApiAggregator aggregator;
    aggregator.extend({{"test", builder}});
    WebServerConfig config(tarvel_async::SocketAddress{"127.0.0.1", 0});
    config.json_payload_size = 1000;
    auto factory = make_app_factory(std::move(aggregator), ApiAccess::Public, config);
    ASSERT_TRUE(factory.has_value());
    ServerSettings settings;
    settings.listen_address = config.listen_address;
    settings.workers = 2;
    settings.handle_signals = false;
    if (adjust) adjust(settings);
    auto handle = ServerHandle::start(settings, std::move(*factory));
    ASSERT_TRUE(handle.has_value());
    server.emplace(std::move(*handle));
    port = server->local_address().port;
  }
  void TearDown() override {
    if (server) testing::run_sync(server->stop());
  }

  std::shared_ptr<Ends> ends = std::make_shared<Ends>();
  std::optional<ServerHandle> server;
  std::uint16_t port = 0;
};

TEST_F(WebSocketServer, TextsPingsAndCloses) {
  WsClient client(port, "/api/test/v1/echo");
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.response().result_int(), 101u);
  ASSERT_TRUE(client.ping("\x01\x02\x03"));
  ASSERT_TRUE(client.send_binary("ignored"));
  ASSERT_TRUE(client.send_text("one"));
  EXPECT_EQ(client.next_text(), "echo one");
  EXPECT_EQ(client.pongs(), std::vector<std::string>{"\x01\x02\x03"});
  ASSERT_TRUE(client.send_text("close"));
  const auto closed = client.next();
  EXPECT_EQ(closed.kind, Event::Kind::Closed);
  EXPECT_EQ(closed.code, 1001);
  EXPECT_EQ(closed.reason, "bye");
}

TEST_F(WebSocketServer, AMessageOverTheJsonLimitCloses1009) {
  WsClient client(port, "/api/test/v1/echo");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_text(std::string(1000, 'a')));
  EXPECT_EQ(client.next_text(), "echo " + std::string(1000, 'a'));
  client.send_text(std::string(1001, 'a'));
  const auto closed = client.next();
  EXPECT_EQ(closed.kind, Event::Kind::Closed);
  EXPECT_EQ(closed.code, 1009);
  ASSERT_TRUE(tarvel_testing::eventually([&] { return ends->count() == 1; }));
}

// Writes `request` as raw bytes to the server and reads until the answer
// holds `until` or the connection ends; what was read.
std::string exchange_raw(std::uint16_t port, const std::string& request, std::string_view until) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code error;
  char chunk[1024];
  while (answer.find(until) == std::string::npos) {
    const auto n = socket.read_some(boost::asio::buffer(chunk), error);
    if (error) break;
    answer.append(chunk, n);
  }
  return answer;
}

TEST_F(WebSocketServer, FramesSentWithTheUpgradeRequestAreRead) {
  const std::string request =
      "GET /api/test/v1/echo HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
      ws_frame(0x1, "early");
  const std::string answer = exchange_raw(port, request, "echo early");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
  EXPECT_NE(answer.find("echo early"), std::string::npos) << answer;
}

TEST_F(WebSocketServer, APlainGetGetsAnHttpError) {
  const auto response = testing::http_request(port, "GET", "/api/test/v1/echo");
  ASSERT_TRUE(response.has_value());
  EXPECT_GE(response->status, 400u);
  EXPECT_LT(response->status, 500u);
}

// Each malformed input ends its connection (the session sees the end);
// another connection is served throughout.
TEST_F(WebSocketServer, MalformedFramesEndOnlyTheirConnection) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"unmasked frame", ws_frame(0x1, "x", true, false)},
      {"reserved opcode", ws_frame(0x3, "x")},
      {"reserved bits", ws_frame(0x1, "x", true, true, 4)},
      {"invalid UTF-8", ws_frame(0x1, "\xff\xfe")},
      {"fragmented ping", ws_frame(0x9, "x", false)},
      {"cut mid-frame", ws_frame(0x1, "abcdef").substr(0, 5)},
  };
  WsClient good(port, "/api/test/v1/echo");
  ASSERT_TRUE(good.connected());
  std::size_t ended = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    WsClient bad(port, "/api/test/v1/echo");
    ASSERT_TRUE(bad.connected());
    ASSERT_TRUE(bad.send_raw(test.bytes));
    if (std::string(test.name) == "cut mid-frame") {
      bad.cut();
    } else {
      EXPECT_EQ(bad.next().kind, Event::Kind::Closed);
    }
    ++ended;
    ASSERT_TRUE(tarvel_testing::eventually([&] { return ends->count() == ended; }));
    ASSERT_TRUE(good.send_text(test.name));
    EXPECT_EQ(good.next_text(), std::string("echo ") + test.name);
  }
}

// The answer to an upgrade request with the given key field (none when
// `key` is absent): its status line.
std::string upgrade_status(std::uint16_t port, std::optional<std::string> key) {
  std::string request =
      "GET /api/test/v1/echo HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  if (key) request += "Sec-WebSocket-Key: " + *key + "\r\n";
  request += "\r\n";
  const std::string answer = exchange_raw(port, request, "\r\n");
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(WebSocketServer, KeysThatAreNotBase64Of16BytesGet400) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"the sample key", "dGhlIHNhbXBsZSBub25jZQ==", "HTTP/1.1 101 Switching Protocols"},
      {"16 bytes of zeros", "AAAAAAAAAAAAAAAAAAAAAA==", "HTTP/1.1 101 Switching Protocols"},
      {"no key", std::nullopt, "HTTP/1.1 400 Bad Request"},
      {"empty key", "", "HTTP/1.1 400 Bad Request"},
      {"not base64", "this is not a key at all!", "HTTP/1.1 400 Bad Request"},
      {"24 characters outside the alphabet", "dGhlIHNhbXBsZSBub25jZQ!!", "HTTP/1.1 400 Bad Request"},
      {"15 bytes", "AAAAAAAAAAAAAAAAAAAA", "HTTP/1.1 400 Bad Request"},
      {"17 bytes", "AAAAAAAAAAAAAAAAAAAAAAA=", "HTTP/1.1 400 Bad Request"},
      {"16 bytes without padding", "AAAAAAAAAAAAAAAAAAAAAA", "HTTP/1.1 400 Bad Request"},
      {"bits past the 16th byte", "AAAAAAAAAAAAAAAAAAAAAB==", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upgrade_status(port, c.key), c.status) << c.name;
  }
}

// A client that sends nothing is pinged; one that answers stays open past
// the idle timeout, one that does not (it never reads) is closed.
TEST_F(WebSocketServer, SilentClientsArePingedAndClosedWhenTheyDoNotAnswer) {
  start([](ServerSettings& settings) { settings.websocket_idle_timeout = std::chrono::milliseconds(200); });
  WsClient silent(port, "/api/test/v1/echo");
  ASSERT_TRUE(silent.connected());
  WsClient answering(port, "/api/test/v1/echo");
  ASSERT_TRUE(answering.connected());
  // Three pings: at least one and a half idle timeouts have passed.
  const auto reply = answering.next_after_pings(3, "still here");
  EXPECT_EQ(reply.kind, Event::Kind::Text);
  EXPECT_EQ(reply.data, "echo still here");
  ASSERT_TRUE(tarvel_testing::eventually([&] { return ends->count() == 1; }));
  ASSERT_TRUE(answering.send_text("again"));
  EXPECT_EQ(answering.next_text(), "echo again");
}

// Websocket sessions have their own bound within the connections: further
// upgrades get 503, and plain requests are served all the while.
TEST_F(WebSocketServer, UpgradesOverTheirBoundGet503AndPlainRequestsAreServed) {
  start([](ServerSettings& settings) {
    settings.max_connections = 4;
    settings.max_websockets = 2;
  });
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<WsClient>(port, "/api/test/v1/echo"));
  EXPECT_TRUE(clients[0]->connected());
  EXPECT_TRUE(clients[1]->connected());
  for (int i = 2; i < 4; ++i) {
    EXPECT_FALSE(clients[i]->connected());
    EXPECT_EQ(clients[i]->response().result_int(), 503u);
  }
  for (int i = 0; i < 3; ++i) {
    const auto response = testing::http_request(port, "GET", "/api/test/v1/plain");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "\"ok\"");
  }
  // A slot freed is a slot to take again.
  ASSERT_TRUE(clients[0]->send_text("close"));
  EXPECT_EQ(clients[0]->next().kind, Event::Kind::Closed);
  ASSERT_TRUE(tarvel_testing::eventually([&] {
    WsClient again(port, "/api/test/v1/echo");
    return again.connected();
  }));
}

// A session that ends while another task closes its connection leaves the
// close to finish: the client still gets the close frame.
TEST_F(WebSocketServer, ASessionEndingDuringAnotherTasksCloseLetsTheCloseFrameOut) {
  WsClient client(port, "/api/test/v1/echo");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_text("close elsewhere"));
  EXPECT_EQ(client.next_text(), "leaving");
  const auto closed = client.next();
  EXPECT_EQ(closed.kind, Event::Kind::Closed);
  EXPECT_EQ(closed.code, 1001);
  EXPECT_EQ(closed.reason, "bye");
}

// A stopping server says goodbye to its websockets: 1012, service restart.
TEST_F(WebSocketServer, StopSendsOpenSessionsACloseFrame) {
  WsClient first(port, "/api/test/v1/echo");
  ASSERT_TRUE(first.connected());
  WsClient second(port, "/api/test/v1/echo");
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(second.send_text("one"));
  EXPECT_EQ(second.next_text(), "echo one");
  auto stopped = std::async(std::launch::async, [&] { testing::run_sync(server->stop()); });
  for (auto* client : {&first, &second}) {
    SCOPED_TRACE(client == &first ? "first" : "second");
    const auto closed = client->next();
    EXPECT_EQ(closed.kind, Event::Kind::Closed);
    EXPECT_EQ(closed.code, 1012);
    EXPECT_EQ(closed.reason, "Service restart");
  }
  stopped.get();
  EXPECT_FALSE(testing::port_accepts(port));
}

}  // namespace
}  // namespace tarvel_api
