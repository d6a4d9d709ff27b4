#include "tarvel_api/backends/web/server.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <gtest/gtest.h>

#include "answer.h"
#include "http_client.h"
#include "query_types.h"
#include "support.h"
#include "tarvel_base/panic.h"
#include "tarvel_api/backends/web.h"
#include "tarvel_api/backends/web/websocket.h"
#include "tarvel_api/manager.h"
#include "tarvel_async/loop.h"
#include "ws_client.h"

namespace tarvel_api {
namespace {

using testing::http_request;
using testing::ClientResponse;
using testing::HttpClient;

using Empty = testing::NoMembers;
using testing::answer;
using testing::TextA;

using Awaitable = boost::asio::awaitable<ApiResult<std::string>>;

ApiBuilder builder_answering(std::string name, std::string text) {
  ApiBuilder builder;
  builder.public_scope().endpoint(std::move(name), answer(std::move(text)));
  return builder;
}

// Waits until `check` holds, for up to ten seconds.
using tarvel_testing::eventually;

tarvel_async::SocketAddress loopback(std::uint16_t port) { return tarvel_async::SocketAddress{"127.0.0.1", port}; }

// A listening socket that holds a port for the test's duration.
class HeldPort {
 public:
  HeldPort() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// The manager running on its own "tarvel-node" system thread.
class ManagerRun {
 public:
  explicit ManagerRun(ApiManagerConfig config) {
    auto [sender, receiver] = endpoint_channel(8);
    sender_.emplace(std::move(sender));
    auto shared_receiver = std::make_shared<EndpointReceiver>(std::move(receiver));
    auto manager = std::make_shared<ApiManager>(std::move(config));
    thread_ = tarvel_async::run_system("tarvel-node", [this, manager, shared_receiver]() -> boost::asio::awaitable<void> {
      auto result = co_await ApiManager::run(std::move(*manager), std::move(*shared_receiver));
      result_.set_value(std::move(result));
    });
  }
  ~ManagerRun() {
    sender_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Another sending end of the endpoint channel.
  EndpointSender sender() const { return *sender_; }

  void update(std::vector<std::pair<std::string, ApiBuilder>> endpoints) {
    ASSERT_TRUE(testing::run_sync(sender_->send(UpdateEndpoints{std::move(endpoints)})));
  }

  // Closes the endpoint channel and waits for `run` to end.
  std::expected<void, tarvel_async::IoError> finish() {
    sender_.reset();
    thread_.join();
    return future_.get();
  }
  // Waits for `run` to end on its own.
  std::expected<void, tarvel_async::IoError> wait() {
    thread_.join();
    return future_.get();
  }

 private:
  std::optional<EndpointSender> sender_;
  std::promise<std::expected<void, tarvel_async::IoError>> result_;
  std::future<std::expected<void, tarvel_async::IoError>> future_ = result_.get_future();
  std::thread thread_;
};

std::map<ApiAccess, WebServerConfig> public_server(std::uint16_t port) {
  std::map<ApiAccess, WebServerConfig> servers;
  servers.emplace(ApiAccess::Public, WebServerConfig(loopback(port)));
  return servers;
}

// The manager's own lines (trace lines left out).
std::vector<std::string> manager_lines(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (!line.starts_with("tarvel_api::manager|") || line.starts_with("tarvel_api::manager|trace|")) {
      continue;
    }
    std::string text = line.substr(line.find('|', 20) + 1);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(text);
  }
  return out;
}

// ---------------------------------------------------------------- manager

TEST(ApiManager, StartRetriesThenFails) {
  HeldPort held;
  const std::string address = fmt::format("127.0.0.1:{}", held.port());
  testing::LogCapture capture(testing::API_LOG_TARGETS);
  ManagerRun run(ApiManagerConfig(public_server(held.port()), ApiAggregator()).with_retries(10, 2));
  run.update({});
  auto result = run.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (tarvel_async::IoError{0, fmt::format("Cannot complete starting public api on {} after 2 attempts", address)}));
  auto lines = manager_lines(capture);
  ASSERT_EQ(lines.size(), 6u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[0], "Server restart requested");
  for (int attempt : {1, 2}) {
    EXPECT_EQ(lines[2 * attempt - 1], "Starting public web api on " + address);
    EXPECT_TRUE(lines[2 * attempt].starts_with(
        fmt::format("starting public api on {} (attempt #{}) failed: ", address, attempt)))
        << lines[2 * attempt];
  }
  EXPECT_EQ(lines[5], "HTTP servers shut down");
}

TEST(ApiManager, NoAttemptsFailAtOnce) {
  HeldPort held;
  testing::LogCapture capture(testing::API_LOG_TARGETS);
  ManagerRun run(ApiManagerConfig(public_server(held.port()), ApiAggregator()).with_retries(500, 0));
  run.update({});
  auto result = run.wait();
  EXPECT_EQ(result.error().message,
            fmt::format("Cannot complete starting public api on 127.0.0.1:{} after 0 attempts", held.port()));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("(attempt #"), std::string::npos) << line;
  EXPECT_EQ(manager_lines(capture),
            (std::vector<std::string>{"Server restart requested", "HTTP servers shut down"}));
}

TEST(ApiManager, NothingListensBeforeTheFirstUpdate) {
  auto port = testing::free_port();
  ManagerRun run(ApiManagerConfig(public_server(port), ApiAggregator()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(testing::port_accepts(port));
  EXPECT_TRUE(run.finish().has_value());
}

TEST(ApiManager, EmptyServerMapStartsNothing) {
  testing::LogCapture capture(testing::API_LOG_TARGETS);
  ManagerRun run(ApiManagerConfig({}, ApiAggregator()));
  run.update({});
  EXPECT_TRUE(run.finish().has_value());
  EXPECT_EQ(manager_lines(capture),
            (std::vector<std::string>{"Server restart requested", "HTTP servers shut down"}));
}

TEST(ApiManager, EveryUpdateRestartsAndAnnouncedSetsReplaceTheNodesOwn) {
  auto port = testing::free_port();
  ApiAggregator node;
  node.extend({{"p", builder_answering("version", "node")}});
  testing::LogCapture capture(testing::API_LOG_TARGETS);
  ManagerRun run(ApiManagerConfig(public_server(port), node));
  run.update({{"q", builder_answering("x", "1")}});
  run.update({{"q", builder_answering("x", "2")}});
  run.update({{"p", builder_answering("version", "announced")}, {"q", builder_answering("x", "3")}});
  auto body = [&](const std::string& target) {
    auto response = http_request(port, "GET", target);
    return response ? response->body : std::string();
  };
  EXPECT_TRUE(eventually([&] { return body("/api/q/x") == "\"3\""; }));
  EXPECT_EQ(body("/api/p/version"), "\"announced\"");
  run.update({{"q", builder_answering("x", "4")}});
  EXPECT_TRUE(eventually([&] { return body("/api/q/x") == "\"4\""; }));
  EXPECT_EQ(body("/api/p/version"), "\"node\"");
  EXPECT_TRUE(run.finish().has_value());
  auto lines = manager_lines(capture);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Server restart requested"), 4);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       fmt::format("Starting public web api on 127.0.0.1:{}", port)),
            4);
  EXPECT_EQ(lines.back(), "HTTP servers shut down");
  EXPECT_FALSE(testing::port_accepts(port));
}

TEST(ApiManager, RestartDoesNotWaitForRequestsInFlight) {
  auto port = testing::free_port();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  ApiBuilder slow;
  slow.public_scope().endpoint("slow", [entered, release](Empty) -> Awaitable {
    entered->store(true);
    while (!release->load()) co_await tarvel_async::sleep_for(std::chrono::milliseconds(5));
    co_return "late";
  });
  ManagerRun run(ApiManagerConfig(public_server(port), ApiAggregator()));
  run.update({{"s", slow}});
  ASSERT_TRUE(eventually([&] { return testing::port_accepts(port); }));
  auto pending = std::async(std::launch::async, [&] { return http_request(port, "GET", "/api/s/slow"); });
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  run.update({{"s", builder_answering("fast", "new")}});
  EXPECT_TRUE(eventually([&] {
    auto response = http_request(port, "GET", "/api/s/fast");
    return response && response->body == "\"new\"";
  }));
  release->store(true);
  pending.get();
  EXPECT_TRUE(run.finish().has_value());
}

// A builder with one websocket route "ws" whose session reads until its
// connection ends.
ApiBuilder builder_with_websocket() {
  ApiBuilder builder;
  auto route = std::make_shared<const RouteFn>(
      [](Request, std::unique_ptr<BodyStream>) -> boost::asio::awaitable<ApiResult<Response>> {
        co_return Response::websocket_upgrade([](std::shared_ptr<WebSocket> socket) -> boost::asio::awaitable<void> {
          while (co_await socket->read()) {
          }
        });
      });
  builder.public_scope().web_backend().raw_handler(RequestHandler{"ws", Method::get(), route});
  return builder;
}

// Clients of the restarted servers are told to come back: 1012.
TEST(ApiManager, RestartsSendOpenWebsocketsACloseFrame) {
  auto port = testing::free_port();
  ManagerRun run(ApiManagerConfig(public_server(port), ApiAggregator()));
  run.update({{"w", builder_with_websocket()}});
  ASSERT_TRUE(eventually([&] { return testing::port_accepts(port); }));
  testing::WsClient client(port, "/api/w/ws");
  ASSERT_TRUE(client.connected());
  run.update({{"w", builder_with_websocket()}, {"p", builder_answering("v", "up")}});
  const auto closed = client.next();
  EXPECT_EQ(closed.kind, testing::WsClient::Event::Kind::Closed);
  EXPECT_EQ(closed.code, 1012);
  EXPECT_EQ(closed.reason, "Service restart");
  EXPECT_TRUE(eventually([&] {
    const auto response = http_request(port, "GET", "/api/p/v");
    return response && response->body == "\"up\"";
  }));
  testing::WsClient again(port, "/api/w/ws");
  EXPECT_TRUE(again.connected());
  EXPECT_TRUE(run.finish().has_value());
}

TEST(ApiManager, JsonLimitPerServer) {
  for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(100)}) {
    SCOPED_TRACE(limit ? *limit : 0);
    auto port = testing::free_port();
    auto servers = public_server(port);
    servers.at(ApiAccess::Public).json_payload_size = limit;
    ApiBuilder echo;
    echo.public_scope().web_backend().endpoint_mut("echo", [](TextA query) -> Awaitable {
      co_return query.a.substr(0, 3);
    });
    ManagerRun run(ApiManagerConfig(std::move(servers), ApiAggregator()));
    run.update({{"e", echo}});
    ASSERT_TRUE(eventually([&] { return testing::port_accepts(port); }));
    std::size_t size = limit ? *limit : 32768;
    auto body_of = [](std::size_t n) { return R"({"a":")" + std::string(n - 8, 'x') + R"("})"; };
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    auto accepted = http_request(port, "POST", "/api/e/echo", json, body_of(size));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->status, 200u);
    auto refused = http_request(port, "POST", "/api/e/echo", json, body_of(size + 1));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->body,
              R"({"title":"JSON body parse error","detail":"Json payload size is bigger than allowed"})");
    EXPECT_TRUE(run.finish().has_value());
  }
}

// A failed start stops the servers the same batch had already started.
TEST(ApiManager, FailedBatchStopsItsStartedServers) {
  auto free = testing::free_port();
  HeldPort held;
  std::map<ApiAccess, WebServerConfig> servers;
  servers.emplace(ApiAccess::Public, WebServerConfig(loopback(free)));
  servers.emplace(ApiAccess::Private, WebServerConfig(loopback(held.port())));
  ManagerRun run(ApiManagerConfig(std::move(servers), ApiAggregator()).with_retries(0, 1));
  run.update({});
  auto result = run.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            fmt::format("Cannot complete starting private api on 127.0.0.1:{} after 1 attempts", held.port()));
  EXPECT_FALSE(testing::port_accepts(free));
}

TEST(ApiManager, UnusableOriginFailsTheStart) {
  auto port = testing::free_port();
  auto servers = public_server(port);
  servers.at(ApiAccess::Public).allow_origin = AllowOrigin::whitelist({"not an origin"});
  testing::LogCapture capture(testing::API_LOG_TARGETS);
  ManagerRun run(ApiManagerConfig(std::move(servers), ApiAggregator()).with_retries(0, 1));
  run.update({});
  EXPECT_FALSE(run.wait().has_value());
  auto lines = manager_lines(capture);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], fmt::format("starting public api on 127.0.0.1:{} (attempt #1) failed: Invalid "
                                  "allowed origin \"not an origin\": expected a URI, a host name or \"*\"",
                                  port));
  EXPECT_FALSE(testing::port_accepts(port));
}

// Cross-origin policy of served requests: the public server without a
// setting admits any origin; the private one without a setting and any server
// with an empty list admit none, preflights included, and still serve
// requests without an Origin.
TEST(ApiManager, CrossOriginDefaultsOnServedRequests) {
  struct Case {
    std::string name;
    ApiAccess access;
    std::optional<AllowOrigin> setting;
    bool admits;
  };
  std::vector<Case> cases = {
      {"public without setting", ApiAccess::Public, std::nullopt, true},
      {"private without setting", ApiAccess::Private, std::nullopt, false},
      {"public empty list", ApiAccess::Public, AllowOrigin::whitelist({}), false},
  };
  const std::vector<std::pair<std::string, std::string>> origin = {{"Origin", "http://a.com"}};
  const std::vector<std::pair<std::string, std::string>> preflight = {
      {"Origin", "http://a.com"}, {"Access-Control-Request-Method", "GET"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = testing::free_port();
    std::map<ApiAccess, WebServerConfig> servers;
    servers.emplace(c.access, WebServerConfig(loopback(port)));
    servers.at(c.access).allow_origin = c.setting;
    ApiBuilder builder;
    auto& scope = c.access == ApiAccess::Public ? builder.public_scope() : builder.private_scope();
    scope.endpoint("v", answer("up"));
    ManagerRun run(ApiManagerConfig(std::move(servers), ApiAggregator()));
    run.update({{"p", builder}});
    ASSERT_TRUE(eventually([&] { return testing::port_accepts(port); }));
    auto plain = http_request(port, "GET", "/api/p/v");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->status, 200u);
    auto cross = http_request(port, "GET", "/api/p/v", origin);
    ASSERT_TRUE(cross.has_value());
    EXPECT_EQ(cross->status, c.admits ? 200u : 400u);
    EXPECT_EQ(cross->header("Access-Control-Allow-Origin"),
              c.admits ? std::optional<std::string>("http://a.com") : std::nullopt);
    if (!c.admits) {
      EXPECT_EQ(cross->body, R"({"title":"Bad request"})");
    }
    auto options = http_request(port, "OPTIONS", "/api/p/v", preflight);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->status, c.admits ? 200u : 400u);
    EXPECT_TRUE(run.finish().has_value());
  }
}

// ---------------------------------------------------------------- signals

// Runs a manager with one public server in this (child) process, raises
// SIGTERM once the server listens, and exits with 0 when `run` succeeded.
// Waits until the manager has logged its first restart; its signal handlers
// are in place before that. The log's lock also shows this order to a thread
// checker, which cannot see it through the socket.
bool restart_logged(const testing::LogCapture& capture) {
  return eventually([&] {
    auto lines = manager_lines(capture);
    return std::find(lines.begin(), lines.end(), "Server restart requested") != lines.end();
  });
}

void run_and_signal(bool disable_signals) {
  spdlog::default_logger()->set_level(spdlog::level::info);
  testing::LogCapture capture(testing::API_LOG_TARGETS, spdlog::level::info);
  auto port = testing::free_port();
  auto config = ApiManagerConfig(public_server(port), ApiAggregator());
  config.disable_signals = disable_signals;
  static std::atomic<bool> own_handler_called = false;
  if (disable_signals) std::signal(SIGTERM, [](int) { own_handler_called = true; });
  ManagerRun run(std::move(config));
  run.update({{"p", builder_answering("v", "up")}});
  if (!eventually([&] { return testing::port_accepts(port); })) std::exit(2);
  if (!restart_logged(capture)) std::exit(7);
  std::raise(SIGTERM);
  if (disable_signals) {
    if (!eventually([&] { return own_handler_called.load(); })) std::exit(3);
    auto response = http_request(port, "GET", "/api/p/v");
    if (!response || response->body != "\"up\"") std::exit(4);
    std::exit(run.finish().has_value() ? 0 : 5);
  }
  std::exit(run.wait().has_value() ? 0 : 6);
}

TEST(ApiManagerDeathTest, SignalStopsTheServersWithSuccess) {
  EXPECT_EXIT(run_and_signal(false), ::testing::ExitedWithCode(0),
              "public server on 127\\.0\\.0\\.1:[0-9]+ terminated in response to a signal");
}

// SIGTERM while another thread makes the manager restart its server without
// pause: whether it comes while the server runs or between a stop and the
// next start, `run` ends with success.
void signal_during_restarts() {
  spdlog::default_logger()->set_level(spdlog::level::info);
  testing::LogCapture capture(testing::API_LOG_TARGETS, spdlog::level::info);
  auto port = testing::free_port();
  ManagerRun run(ApiManagerConfig(public_server(port), ApiAggregator()));
  run.update({{"p", builder_answering("v", "up")}});
  if (!eventually([&] { return testing::port_accepts(port); })) std::exit(2);
  if (!restart_logged(capture)) std::exit(7);
  std::thread restarts([sender = run.sender()] {
    testing::run_sync([&]() -> boost::asio::awaitable<void> {
      for (;;) {
        UpdateEndpoints update;
        update.endpoints.emplace_back("p", builder_answering("v", "up"));
        if (!co_await sender.send(std::move(update))) break;
      }
    }());
  });
  std::raise(SIGTERM);
  auto result = run.wait();
  restarts.join();
  std::exit(result.has_value() ? 0 : 6);
}

TEST(ApiManagerDeathTest, SignalDuringRestartsStopsWithSuccess) {
  EXPECT_EXIT(signal_during_restarts(), ::testing::ExitedWithCode(0), "HTTP servers shut down");
}

TEST(ApiManagerDeathTest, DisabledSignalsKeepServing) {
  EXPECT_EXIT(run_and_signal(true), ::testing::ExitedWithCode(0), "HTTP servers shut down");
}

// A sender keeps sending endpoint updates while `run` ends under it (its
// first update fails the start at once): every send either reaches the
// manager or reports that it no longer listens.
void send_updates_while_the_manager_ends() {
  spdlog::default_logger()->set_level(spdlog::level::off);
  HeldPort held;
  for (int round = 0; round < 200; ++round) {
    // Room for every update the sender manages to send before the end.
    auto [sender, receiver] = endpoint_channel(std::size_t{1} << 20);
    auto config = ApiManagerConfig(public_server(held.port()), ApiAggregator()).with_retries(0, 0);
    config.disable_signals = true;
    auto manager = std::make_shared<ApiManager>(std::move(config));
    auto shared_receiver = std::make_shared<EndpointReceiver>(std::move(receiver));
    std::thread system = tarvel_async::run_system("tarvel-node", [manager, shared_receiver]() -> boost::asio::awaitable<void> {
      auto result = co_await ApiManager::run(std::move(*manager), std::move(*shared_receiver));
      if (result.has_value()) std::exit(2);
    });
    std::thread updates([sender = std::move(sender)] {
      testing::run_sync([&]() -> boost::asio::awaitable<void> {
        // Named (ARCHITECTURE.md, "Awaited temporaries").
        for (;;) {
          UpdateEndpoints update;
          if (!co_await sender.send(std::move(update))) break;
        }
      }());
    });
    system.join();
    updates.join();
  }
  std::exit(0);
}

TEST(ApiManagerDeathTest, UpdatesRaceTheEndOfRun) {
  EXPECT_EXIT(send_updates_while_the_manager_ends(), ::testing::ExitedWithCode(0), "");
}

TEST(ApiManager, StopsByTheManagerLogNoSignalLine) {
  auto port = testing::free_port();
  testing::LogCapture capture(testing::API_LOG_TARGETS);
  ManagerRun run(ApiManagerConfig(public_server(port), ApiAggregator()));
  run.update({});
  run.update({});
  EXPECT_TRUE(run.finish().has_value());
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("terminated in response to a signal"), std::string::npos) << line;
  }
}

// ---------------------------------------------------------------- server

class ServerTest : public ::testing::Test {
 protected:
  void start(ApiAggregator aggregator, std::function<void(ServerSettings&)> adjust = {}) {
    auto factory = make_app_factory(std::move(aggregator), ApiAccess::Public,
                                    WebServerConfig(loopback(0)));
    ASSERT_TRUE(factory.has_value());
    ServerSettings settings;
    settings.listen_address = loopback(0);
    settings.workers = 2;
    settings.handle_signals = false;
    if (adjust) adjust(settings);
    auto handle = ServerHandle::start(settings, std::move(*factory));
    ASSERT_TRUE(handle.has_value());
    server_.emplace(std::move(*handle));
    port_ = server_->local_address().port;
  }
  void TearDown() override {
    if (server_) testing::run_sync(server_->stop());
  }

  std::optional<ServerHandle> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerTest, KeepAliveAndTheDefault404) {
  ApiAggregator aggregator;
  aggregator.extend({{"p", builder_answering("v", "ok")}});
  start(aggregator);
  HttpClient client(port_);
  for (int i = 0; i < 3; ++i) {
    auto response = client.send("GET", "/api/p/v");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "\"ok\"");
    EXPECT_EQ(response->header("content-type"), "application/json");
  }
  auto missing = client.send("GET", "/api/nothing?x=1");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->header("Content-Type"), "application/problem+json");
  EXPECT_EQ(missing->body,
            R"({"title":"Method not found","detail":"API endpoint `/api/nothing` doesn't exist"})");
}

TEST_F(ServerTest, UnreadBodiesAreNeverParsedAsRequests) {
  ApiAggregator aggregator;
  ApiBuilder builder;
  builder.public_scope().endpoint("v", answer("ok"));
  builder.public_scope().web_backend().endpoint_mut("echo", [](TextA query) -> Awaitable {
    co_return query.a;
  });
  aggregator.extend({{"p", builder}});
  start(aggregator);
  {
    // A GET body that smuggles a second request is not read as one.
    HttpClient client(port_);
    auto response = client.send("GET", "/api/p/v", {}, "GET /api/p/v HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "\"ok\"");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    // A declared length over the limit is refused before the body comes.
    HttpClient client(port_);
    ASSERT_TRUE(client.write_raw("POST /api/p/echo HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                 "application/json\r\nContent-Length: 40000\r\n\r\n{\"a\":\"x\"}"));
    auto response = client.read();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body,
              R"({"title":"JSON body parse error","detail":"Json payload size is bigger than allowed"})");
  }
  {
    // A chunked body reads like any other.
    HttpClient client(port_);
    ASSERT_TRUE(client.write_raw("POST /api/p/echo HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                 "application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "4\r\n{\"a\"\r\n5\r\n:\"y\"}\r\n0\r\n\r\n"));
    auto response = client.read();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "\"y\"");
    auto again = client.send("GET", "/api/p/v");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, "\"ok\"");
  }
}

TEST_F(ServerTest, HandlerExceptionClosesOnlyItsConnection) {
  ApiAggregator aggregator;
  ApiBuilder builder;
  builder.public_scope().endpoint("v", answer("ok"));
  builder.public_scope().endpoint("boom", [](Empty) -> Awaitable {
    tarvel::panic("handler exploded");
    co_return "never";
  });
  aggregator.extend({{"p", builder}});
  start(aggregator);
  testing::LogCapture capture(testing::API_LOG_TARGETS);
  HttpClient other(port_);
  ASSERT_TRUE(other.send("GET", "/api/p/v").has_value());
  HttpClient failing(port_);
  EXPECT_FALSE(failing.send("GET", "/api/p/boom").has_value());
  auto response = other.send("GET", "/api/p/v");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "\"ok\"");
  auto errors = capture.wait_texts("error", 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("handler exploded"), std::string::npos);
}

// An endpoint "v" answering "ok" and a JSON echo "echo" under "p".
ApiAggregator echo_aggregator() {
  ApiBuilder builder;
  builder.public_scope().endpoint("v", answer("ok"));
  builder.public_scope().web_backend().endpoint_mut("echo", [](TextA query) -> Awaitable {
    co_return query.a;
  });
  ApiAggregator aggregator;
  aggregator.extend({{"p", builder}});
  return aggregator;
}

// Whether a fresh connection still gets its answer.
bool still_serves(std::uint16_t port) {
  auto response = http_request(port, "GET", "/api/p/v");
  return response && response->body == "\"ok\"";
}

// Trailers of chunked bodies: the connection holds at most 8 KiB of unparsed
// input, the head limit, and a trailer section must fit in it. Longer ones,
// whether one huge field or endless lines, get a 400 (or the connection
// closes, when the client is still sending) after at most that much is held;
// the server serves on.
TEST_F(ServerTest, TrailersStayWithinTheHeadLimit) {
  start(echo_aggregator());
  auto lines = [](std::size_t count, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "T" + std::to_string(i) + ": " + std::string(length, 'x') + "\r\n";
    return out;
  };
  struct Case {
    std::string name;
    std::string trailer;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"no trailer", "\r\n", true},
      {"short field", "T: abc\r\n\r\n", true},
      {"lines under the limit", lines(7, 1000) + "\r\n", true},
      {"lines over the limit", lines(9, 1000) + "\r\n", false},
      {"one field of 65,533 bytes", "T: " + std::string(65533, 'x') + "\r\n\r\n", false},
      {"one field of 65,534 bytes", "T: " + std::string(65534, 'x') + "\r\n\r\n", false},
      {"field lines without end", lines(40, 60000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port_);
    // A write may fail once the server has refused and closed.
    (void)client.write_raw("POST /api/p/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n9\r\n{\"a\":\"y\"}\r\n0\r\n" +
                           c.trailer);
    auto response = client.read();
    if (c.accepted) {
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->status, 200u);
      EXPECT_EQ(response->body, "\"y\"");
    } else if (response) {
      EXPECT_EQ(response->status, 400u);
    }
    EXPECT_TRUE(still_serves(port_));
  }
}

// A client that pipelines requests and never reads: each write has its
// deadline, after which the connection closes. With a bound of one
// connection, a second client is served only once that happened, and the
// first one then finds far fewer answers than it asked for.
TEST_F(ServerTest, UnreadAnswersMeetTheWriteDeadline) {
  constexpr std::size_t ANSWER_SIZE = 1 << 20;
  constexpr int REQUESTS = 64;
  ApiBuilder builder;
  builder.public_scope().endpoint("v", answer("ok"));
  builder.public_scope().endpoint("big", answer(std::string(ANSWER_SIZE, 'x')));
  ApiAggregator aggregator;
  aggregator.extend({{"p", builder}});
  start(aggregator, [](ServerSettings& settings) {
    settings.workers = 1;
    settings.max_connections = 1;
    settings.write_timeout = std::chrono::milliseconds(200);
  });
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket silent(io);
  silent.open(boost::asio::ip::tcp::v4());
  silent.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  silent.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  std::string pipelined;
  for (int i = 0; i < REQUESTS; ++i) pipelined += "GET /api/p/big HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(silent, boost::asio::buffer(pipelined));
  // Waits in the backlog until the silent connection is closed.
  EXPECT_TRUE(still_serves(port_));
  std::size_t received = 0;
  boost::system::error_code error;
  std::vector<char> buffer(1 << 16);
  while (!error) received += silent.read_some(boost::asio::buffer(buffer), error);
  EXPECT_LT(received, REQUESTS * ANSWER_SIZE / 4);
}

// A gzip body of empty blocks, endless on the wire, is refused after a bounded
// raw read; the server serves on.
TEST_F(ServerTest, EndlessCompressedBodyIsRefused) {
  start(echo_aggregator());
  HttpClient client(port_);
  std::string blocks;
  for (int i = 0; i < 1600; ++i) blocks += std::string("\x00\x00\x00\xff\xff", 5);
  std::string chunk = fmt::format("{:x}\r\n{}\r\n", blocks.size(), blocks);
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  bool written = client.write_raw(
      "POST /api/p/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
      fmt::format("{:x}\r\n{}\r\n", header.size(), header));
  // Up to 64 MiB, far more than the raw limit; the server answers long before.
  for (int i = 0; written && i < 8000; ++i) written = client.write_raw(chunk);
  EXPECT_FALSE(written);
  auto response = client.read();
  if (response) {
    EXPECT_EQ(response->status, 400u);
    EXPECT_EQ(response->body,
              R"({"title":"JSON body parse error","detail":"Json payload size is bigger than allowed"})");
  }
  EXPECT_TRUE(still_serves(port_));
}

TEST_F(ServerTest, StopRefusesNewConnections) {
  start(ApiAggregator());
  EXPECT_TRUE(testing::port_accepts(port_));
  testing::run_sync(server_->stop());
  EXPECT_FALSE(testing::port_accepts(port_));
  auto ended = testing::run_sync(server_->wait());
  EXPECT_TRUE(ended.has_value());
}

// A raw connection for bodies sent at the client's own pace.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  bool write(std::string_view bytes) {
    boost::system::error_code error;
    boost::asio::write(socket_, boost::asio::buffer(bytes), error);
    return !error;
  }
  // The answer, or nothing when the connection ends without one.
  std::optional<ClientResponse> read() {
    namespace http = boost::beast::http;
    http::response<http::string_body> response;
    boost::beast::flat_buffer buffer;
    boost::system::error_code error;
    http::read(socket_, buffer, response, error);
    if (error) return std::nullopt;
    ClientResponse out;
    out.status = response.result_int();
    out.body = std::move(response.body());
    return out;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

std::string echo_head(std::size_t length) {
  return fmt::format(
      "POST /api/p/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      length);
}

// A body that keeps coming is read to its end, however long it takes in
// all: here 25 pieces, 60 ms apart, while each read may wait a second.
TEST_F(ServerTest, SlowBodiesThatKeepComingGetTheirAnswer) {
  start(echo_aggregator(), [](ServerSettings& settings) {
    settings.request_timeout = std::chrono::milliseconds(1000);
    settings.body_min_rate = 1;
  });
  const std::string body = "{\"a\":\"" + std::string(2400, 'x') + "\"}";
  RawClient client(port_);
  ASSERT_TRUE(client.write(echo_head(body.size())));
  const std::size_t piece = body.size() / 25 + 1;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // The pace of a slow client, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(client.write(std::string_view(body).substr(at, piece)));
  }
  const auto response = client.read();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "\"" + std::string(2400, 'x') + "\"");
}

// A body that stops, trickles under the minimum rate, or runs past the
// overall limit is answered 408; the server serves on.
TEST_F(ServerTest, BodiesThatDoNotComeInTimeGet408) {
  struct Case {
    const char* name;
    std::function<void(ServerSettings&)> adjust;
    // Sends the body after the head; ends when `done` is set or a write fails.
    bool trickle;
  };
  const std::vector<Case> cases = {
      {"a stalled body",
       [](ServerSettings& settings) { settings.request_timeout = std::chrono::milliseconds(200); }, false},
      {"a byte at a time, far under the minimum rate",
       [](ServerSettings& settings) {
         settings.request_timeout = std::chrono::milliseconds(300);
         settings.body_min_rate = 1000;
       },
       true},
      {"steady bytes past the overall limit",
       [](ServerSettings& settings) {
         settings.request_timeout = std::chrono::milliseconds(5000);
         settings.body_min_rate = 1;
         settings.body_timeout = std::chrono::milliseconds(300);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (server_) testing::run_sync(server_->stop());
    server_.reset();
    start(echo_aggregator(), c.adjust);
    RawClient client(port_);
    ASSERT_TRUE(client.write(echo_head(30000) + "{\"a\":\""));
    std::atomic<bool> done = false;
    std::thread sender([&] {
      // A slow client's pace; it stops when the answer came or the server
      // closed.
      while (c.trickle && !done.load() && client.write("x")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    const auto response = client.read();
    done = true;
    sender.join();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 408u);
    EXPECT_EQ(response->body,
              R"({"title":"Request Timeout","detail":"The request body did not arrive in time"})");
    EXPECT_TRUE(still_serves(port_));
  }
}

// Signals keep coming while servers that handle them start and end, over
// and over: none may end the process (a stop begun by a signal while the
// server still starts must find its accepting thread).
void start_servers_under_signals() {
  spdlog::default_logger()->set_level(spdlog::level::off);
  // Keeps the process's handler in place between the servers.
  boost::asio::io_context held_io;
  boost::asio::signal_set held(held_io, SIGTERM);
  std::atomic<bool> done = false;
  std::thread signaller([&] {
    while (!done.load()) {
      ::kill(::getpid(), SIGTERM);
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 300; ++round) {
    ServerSettings settings;
    settings.listen_address = loopback(0);
    settings.workers = 1;
    settings.handle_signals = true;
    auto factory = make_app_factory(ApiAggregator(), ApiAccess::Public, WebServerConfig(loopback(0)));
    if (!factory) std::exit(4);
    auto handle = ServerHandle::start(settings, std::move(*factory));
    if (!handle) std::exit(2);
    // Ends on the next signal.
    if (!testing::run_sync(handle->wait())) std::exit(3);
  }
  done = true;
  signaller.join();
  std::exit(0);
}

TEST(ServerDeathTest, SignalsDuringStartsNeverEndTheProcess) {
  EXPECT_EXIT(start_servers_under_signals(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvel_api
