// The websocket takeover over loopback: a route that answers with a session
// gets the connection after the 101 answer; the websocket layer's own rules
// (pings, limits, malformed frames) hold before the session sees anything.

#include "tarvel_api/backends/web/websocket.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "support.h"
#include "tarvel_api/backends/web.h"
#include "tarvel_api/backends/web/server.h"
#include "tarvel_api/manager.h"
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
    std::string reply = "echo " + message->data;
    if (!co_await socket->write_text(std::move(reply))) co_return;
  }
}

class WebSocketServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiBuilder builder;
    auto route = std::make_shared<const RouteFn>(
        [ends = ends](Request, std::unique_ptr<BodyStream>) -> boost::asio::awaitable<std::expected<Response, Error>> {
          co_return Response::websocket_upgrade(
              [ends](std::shared_ptr<WebSocket> socket) { return echo(std::move(socket), ends); });
        });
    builder.public_scope().web_backend().raw_handler(RequestHandler{"v1/echo", Method::get(), route});
    ApiAggregator aggregator;
    aggregator.extend({{"test", builder}});
    WebServerConfig config(SocketAddress{"127.0.0.1", 0});
    config.json_payload_size = 1000;
    auto factory = make_app_factory(std::move(aggregator), ApiAccess::Public, config);
    ASSERT_TRUE(factory.has_value());
    ServerSettings settings;
    settings.listen_address = config.listen_address;
    settings.workers = 2;
    settings.handle_signals = false;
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

TEST_F(WebSocketServer, FramesSentWithTheUpgradeRequestAreRead) {
  const std::string request =
      "GET /api/test/v1/echo HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
      ws_frame(0x1, "early");
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code error;
  char chunk[1024];
  while (answer.find("echo early") == std::string::npos) {
    const auto n = socket.read_some(boost::asio::buffer(chunk), error);
    if (error) break;
    answer.append(chunk, n);
  }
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

}  // namespace
}  // namespace tarvel_api
