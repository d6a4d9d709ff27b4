// g++ 12 reports a false mismatched delete on the coroutine frame of the web
// backend's request processing as instantiated in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarvel_system_api/system_api.h"

#include <expected>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tarvel/blockchain/schema.h"
#include "tarvel/helpers/user_agent.h"
#include "tarvel_api/backends/web.h"
#include "tarvel_system_api/peer_address.h"

namespace tarvel_system_api {
namespace {

using tarvel_api::Error;
using tarvel_node::ApiRequest;
using Sender = tarvel::ApiSender<ApiRequest>;

template <typename T>
using Answer = boost::asio::awaitable<std::expected<T, Error>>;

// Queues `request` into the node's channel, waiting on the server's loop
// while the channel is full. Everything is taken by value: the coroutine's
// frame owns what it uses.
Answer<std::monostate> send_request(Sender sender, ApiRequest request, std::string failure_title) {
  auto sent = co_await sender.send_message(std::move(request));
  if (!sent) co_return std::unexpected(Error::internal(sent.error().message()).title(failure_title));
  co_return std::monostate{};
}

// The shutdown route: the request's query, headers and body are not looked
// at. The body is dropped unread; the server then closes the connection
// after the answer, which suits a node about to stop.
boost::asio::awaitable<std::expected<tarvel_api::Response, Error>> handle_shutdown(
    Sender sender, tarvel_api::Request request, std::unique_ptr<tarvel_api::BodyStream> body) {
  body.reset();
  (void)request;
  // Named, not made inside the awaited call (ARCHITECTURE.md, "Awaited
  // temporaries").
  ApiRequest shutdown{ApiRequest::Shutdown{}};
  std::string title = "Failed to handle shutdown";
  auto sent = co_await send_request(std::move(sender), std::move(shutdown), std::move(title));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return tarvel_api::json_response(std::nullopt, std::monostate{});
}

// The add-peer route: the address is the one the node will dial and write
// into its configuration file, so a text it could never dial is refused
// here and nothing reaches the node.
Answer<std::monostate> add_peer(Sender sender, tarvel_node::ConnectInfo info) {
  if (auto checked = check_peer_address(info.address); !checked) {
    co_return std::unexpected(Error::bad_request().title("Invalid peer address").detail(checked.error()));
  }
  // Named, not made inside the awaited call (see `handle_shutdown`).
  ApiRequest request{ApiRequest::AddPeer{std::move(info)}};
  std::string title = "Failed to add peer";
  co_return co_await send_request(std::move(sender), std::move(request), std::move(title));
}

template <typename T>
Answer<T> ready(T value) {
  co_return std::move(value);
}

tarvel::Version or_zero(std::optional<tarvel::Version> version) {
  return version ? std::move(*version) : tarvel::Version{};
}

}  // namespace

Environment Environment::system() {
  return Environment{
      [] { return std::chrono::system_clock::now(); },
      [] { return tarvel::tarvel_version(); },
      [] { return tarvel::compiler_version(); },
      [] { return tarvel::os_info(); },
  };
}

SystemApi::SystemApi(tarvel::Blockchain blockchain, tarvel_node::SharedNodeState node_state, Sender sender,
                     Environment environment)
    : blockchain_(std::move(blockchain)),
      node_state_(std::move(node_state)),
      sender_(std::move(sender)),
      environment_(std::move(environment)),
      start_time_(environment_.now()) {}

// Each accessor of the shared state takes its lock by itself: the values of
// one answer may come from different refreshes.
NodeInfo SystemApi::node_info() const {
  NodeInfo info;
  for (auto& [address, key] : node_state_.outgoing_connections()) {
    info.connected_peers.push_back(ConnectedPeerInfo{std::move(address), key, ConnectDirection::Outgoing});
  }
  for (auto& [address, key] : node_state_.incoming_connections()) {
    info.connected_peers.push_back(ConnectedPeerInfo{std::move(address), key, ConnectDirection::Incoming});
  }
  if (!node_state_.is_enabled()) {
    info.consensus_status = ConsensusStatus::Disabled;
  } else if (node_state_.consensus_status()) {
    info.consensus_status = ConsensusStatus::Active;
  } else {
    info.consensus_status = ConsensusStatus::Enabled;
  }
  info.tarvel_version = or_zero(environment_.tarvel_version());
  info.compiler_version = or_zero(environment_.compiler_version());
  info.os_info = environment_.os_info();
  return info;
}

NodeStats SystemApi::node_stats() const {
  // One snapshot gives the three ledger values from one state.
  const auto snapshot = blockchain_.snapshot();
  const tarvel::SnapshotSchema schema(snapshot.get());
  const auto elapsed = environment_.now() - start_time_;
  NodeStats stats;
  stats.height = schema.height().value;
  stats.tx_pool_size = schema.transactions_pool_len();
  stats.tx_count = schema.transactions_len();
  stats.tx_cache_size = node_state_.tx_cache_size();
  // A clock set back before the start gives 0.
  stats.uptime = elapsed.count() > 0
                     ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                     : 0;
  return stats;
}

void SystemApi::wire(tarvel_api::ApiScope& scope) const {
  auto& backend = scope.web_backend();
  backend.endpoint("v1/info", [api = *this](tarvel_api::NoQuery) { return ready(api.node_info()); });
  backend.endpoint("v1/stats", [api = *this](tarvel_api::NoQuery) { return ready(api.node_stats()); });
  backend.endpoint_mut("v1/peers",
                       [sender = sender_](tarvel_node::ConnectInfo info) { return add_peer(sender, std::move(info)); });
  backend.endpoint_mut("v1/consensus_status", [sender = sender_](ConsensusEnabledQuery query) {
    return send_request(sender, ApiRequest{ApiRequest::SetConsensusEnabled{query.enabled}},
                        "Failed to set consensus enabled");
  });
  backend.raw_handler(tarvel_api::RequestHandler{
      "v1/shutdown", tarvel_api::Method::post(),
      std::make_shared<const tarvel_api::RouteFn>(
          [sender = sender_](tarvel_api::Request request, std::unique_ptr<tarvel_api::BodyStream> body) {
            return handle_shutdown(sender, std::move(request), std::move(body));
          })});
}

std::vector<std::pair<std::string, tarvel_api::ApiBuilder>> SystemApiPlugin::wire_api(
    const tarvel_node::PluginApiContext& context) {
  tarvel::Blockchain blockchain = context.blockchain();
  Sender sender = context.api_sender();
  tarvel_node::SharedNodeState node_state = context.node_state();
  tarvel_api::ApiBuilder builder;
  const SystemApi api(std::move(blockchain), std::move(node_state), std::move(sender));
  api.wire(builder.private_scope());
  std::vector<std::pair<std::string, tarvel_api::ApiBuilder>> endpoints;
  endpoints.emplace_back("system", std::move(builder));
  return endpoints;
}

}  // namespace tarvel_system_api
