#pragma once
// The API manager: owns the node's public and private web servers.
//
// Nothing listens before the first `UpdateEndpoints`. Every update restarts
// all servers with the node's own endpoint sets and the announced ones; each
// start is retried a bounded number of times. `run` is a task on the HTTP
// thread's loop (see `run_system`); only that task touches the manager. All
// log lines are written under the target "tarvel_api::manager".

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvel_api/api.h"
#include "tarvel_api/backends/web/server.h"
#include "tarvel_api/cors.h"
#include "tarvel_api/with.h"

namespace tarvel_async {
template <typename T>
class Channel;
}  // namespace tarvel_async

namespace tarvel_api {

// The settings of one web server.
struct WebServerConfig {
  explicit WebServerConfig(tarvel_async::SocketAddress listen_address)
      : listen_address(std::move(listen_address)) {}

  tarvel_async::SocketAddress listen_address;
  // Absent: every origin on the public server, none on the private one.
  std::optional<AllowOrigin> allow_origin;
  // Largest JSON request body; absent means 32768 bytes.
  std::optional<std::uint64_t> json_payload_size;
};

struct ApiManagerConfig {
  ApiManagerConfig(std::map<ApiAccess, WebServerConfig> servers, ApiAggregator api_aggregator)
      : servers(std::move(servers)), api_aggregator(std::move(api_aggregator)) {}

  // Sets the pause after a failed start attempt and the number of attempts.
  ApiManagerConfig with_retries(std::uint64_t retry_timeout_ms, std::uint16_t max_retries) && {
    server_restart_retry_timeout = retry_timeout_ms;
    server_restart_max_retries = max_retries;
    return std::move(*this);
  }

  std::map<ApiAccess, WebServerConfig> servers;
  ApiAggregator api_aggregator;
  std::uint64_t server_restart_retry_timeout = 500;
  std::uint16_t server_restart_max_retries = 20;
  // When true the servers do not stop on SIGINT, SIGTERM and SIGQUIT.
  bool disable_signals = false;
};

// The complete list of announced endpoint sets; it replaces the previous one.
struct UpdateEndpoints {
  std::vector<std::pair<std::string, ApiBuilder>> endpoints;
};

class EndpointReceiver;

// The sending end of the endpoint channel. Copies share the channel; it ends
// when the last copy is gone.
class EndpointSender {
 public:
  // Waits while the channel is full; false once the manager no longer
  // listens.
  boost::asio::awaitable<bool> send(UpdateEndpoints message) const;
  // How many messages the channel holds before a send waits.
  std::size_t capacity() const;

 private:
  friend std::pair<EndpointSender, EndpointReceiver> endpoint_channel(std::size_t);
  struct Token;
  std::shared_ptr<Token> token_;
};

// The receiving end, handed to `ApiManager::run`.
class EndpointReceiver {
 public:
  EndpointReceiver(EndpointReceiver&&) = default;
  EndpointReceiver& operator=(EndpointReceiver&&) = default;
  ~EndpointReceiver();

  // The next message, waiting on the caller's loop; none once every sender
  // is gone and nothing is left. For readers other than the manager (tests);
  // one task at a time.
  boost::asio::awaitable<std::optional<UpdateEndpoints>> receive();

 private:
  friend std::pair<EndpointSender, EndpointReceiver> endpoint_channel(std::size_t);
  friend class ApiManager;
  EndpointReceiver() = default;
  std::shared_ptr<tarvel_async::Channel<UpdateEndpoints>> channel_;
};

// A bounded endpoint channel holding up to `capacity` messages.
std::pair<EndpointSender, EndpointReceiver> endpoint_channel(std::size_t capacity);

// A worker's application for a server: its JSON limit, its cross-origin
// layer with the default error handlers outside it, and the aggregator's
// `access` scopes under "api". Fails when an allowed origin is unusable.
std::expected<AppFactory, std::string> make_app_factory(ApiAggregator aggregator,
                                                        ApiAccess access,
                                                        const WebServerConfig& config);

class ApiManager {
 public:
  explicit ApiManager(ApiManagerConfig config) : config_(std::move(config)) {}

  // Serves endpoint updates until the endpoint channel ends (success), a
  // server ends (its result; success after a signal) or a restart fails
  // ("Cannot complete {} after {} attempts"). Stops every server before it
  // returns. Must run on a single-threaded loop.
  static boost::asio::awaitable<std::expected<void, tarvel_async::IoError>> run(ApiManager manager,
                                                                  EndpointReceiver endpoints);

  // One start attempt of one server.
  static boost::asio::awaitable<std::expected<ServerHandle, tarvel_async::IoError>> start_server(
      ApiAggregator aggregator, ApiAccess access, WebServerConfig config, bool disable_signals);

 private:
  struct Run;

  ApiManagerConfig config_;
  std::vector<ServerHandle> servers_;
  std::vector<std::pair<std::string, ApiBuilder>> endpoints_;
};

}  // namespace tarvel_api
