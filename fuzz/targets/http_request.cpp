// The HTTP request path: a server of the node's API framework in this
// process, on loopback, fed each input as the raw bytes of one connection.
// The server must answer or close every connection, and keep answering a
// good request after any input.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvel_api/backends/web.h"
#include "tarvel_api/backends/web/server.h"
#include "tarvel_api/backends/web/websocket.h"
#include "tarvel_api/manager.h"
#include "tarvel_fuzz/fuzz.h"
#include "tarvel_records/records.h"
#include "tarvel_testing/async.h"

namespace {

using tarvel_api::ApiAggregator;
using tarvel_api::ApiBuilder;
using tarvel_api::Error;

struct NoQuery {};
tarvel_records::Result<NoQuery> read_value(const tarvel_records::Node& node, std::type_identity<NoQuery>) {
  static const auto fields = tarvel_records::Fields<NoQuery>("NoQuery");
  return fields.read(node);
}

struct Lookup {
  std::uint64_t height = 0;
  std::optional<std::string> name;
};
tarvel_records::Result<Lookup> read_value(const tarvel_records::Node& node, std::type_identity<Lookup>) {
  static const auto fields =
      tarvel_records::Fields<Lookup>("Lookup").required("height", &Lookup::height).optional("name", &Lookup::name);
  return fields.read(node);
}

using tarvel_testing::run_sync;

// The server for the whole run: a GET endpoint with a query, a POST endpoint
// with a JSON body, a websocket route, and the framework's own routes (404,
// CORS, errors).
class Server {
 public:
  Server() {
    ApiBuilder builder;
    builder.public_scope()
        .endpoint("v1/ping", [](NoQuery) -> boost::asio::awaitable<std::expected<std::string, Error>> {
          co_return std::string("pong");
        })
        .endpoint("v1/lookup", [](Lookup q) -> boost::asio::awaitable<std::expected<std::uint64_t, Error>> {
          co_return q.height;
        });
    builder.public_scope().web_backend().endpoint_mut("v1/submit", [](Lookup q) -> boost::asio::awaitable<std::expected<std::string, Error>> {
          co_return q.name.value_or("");
        });
    // A websocket route whose session answers each text message with its
    // length, until the connection ends.
    auto echo = std::make_shared<const tarvel_api::RouteFn>(
        [](tarvel_api::Request, std::unique_ptr<tarvel_api::BodyStream>)
            -> boost::asio::awaitable<std::expected<tarvel_api::Response, Error>> {
          co_return tarvel_api::Response::websocket_upgrade(
              [](std::shared_ptr<tarvel_api::WebSocket> socket) -> boost::asio::awaitable<void> {
                for (;;) {
                  auto message = co_await socket->read();
                  if (!message) co_return;
                  std::string size = std::to_string(message->data.size());
                  if (!co_await socket->write_text(std::move(size))) co_return;
                }
              });
        });
    builder.public_scope().web_backend().raw_handler(
        tarvel_api::RequestHandler{"v1/ws", tarvel_api::Method::get(), echo});
    ApiAggregator aggregator;
    aggregator.extend({{"fuzz", builder}});
    tarvel_api::WebServerConfig config(tarvel_async::SocketAddress{"127.0.0.1", 0});
    auto factory = tarvel_api::make_app_factory(std::move(aggregator), tarvel_api::ApiAccess::Public, config);
    tarvel_fuzz::require(factory.has_value(), "the application is made");
    tarvel_api::ServerSettings settings;
    settings.listen_address = config.listen_address;
    settings.workers = 1;
    settings.handle_signals = false;
    auto handle = tarvel_api::ServerHandle::start(settings, std::move(*factory));
    tarvel_fuzz::require(handle.has_value(), "the server starts");
    handle_.emplace(std::move(*handle));
    port_ = handle_->local_address().port;
  }
  ~Server() { run_sync(handle_->stop()); }

  // Sends `bytes` on a new connection, ends the sending side and reads until
  // the server closes. False when the server neither answers nor closes.
  bool exchange(std::string_view bytes, std::string& answer) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    tarvel_fuzz::require(fd >= 0, "a socket is made");
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tarvel_fuzz::require(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
                         "the server accepts a connection");
    // The server may answer and close before reading everything sent.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    answer.clear();
    bool closed = false;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      closed = n == 0 || errno == ECONNRESET;
      break;
    }
    ::close(fd);
    return closed;
  }

 private:
  std::optional<tarvel_api::ServerHandle> handle_;
  std::uint16_t port_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Server server;
  static std::uint64_t inputs = 0;
  std::string answer;
  tarvel_fuzz::require(server.exchange(tarvel_fuzz::text(data, size), answer),
                       "the server answers or closes every connection");
  if (++inputs % 64 == 0) {
    server.exchange("GET /api/fuzz/v1/ping HTTP/1.1\r\nHost: fuzz\r\n\r\n", answer);
    tarvel_fuzz::require(answer.starts_with("HTTP/1.1 200"), "the server still answers a good request");
  }
  return 0;
}
