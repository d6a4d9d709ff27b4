#pragma once
// Assembling one node: its seven channels, its ledger with the service
// runtime, its plugins' endpoints and HTTP servers, and its consensus
// handler. `NodeBuilder` runs on the thread that starts the node, before any
// part of the node runs; every method consumes the builder and `build` ends
// it. `Node::run` (see reactor.h) then runs what it built.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvel/blockchain/api_sender.h"
#include "tarvel/blockchain/blockchain.h"
#include "tarvel/blockchain/builder.h"
#include "tarvel/blockchain/config.h"
#include "tarvel/runtime/runtime.h"
#include "tarvel_api/manager.h"
#include "tarvel_keys/keys.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_node/node/channel.h"
#include "tarvel_node/config.h"
#include "tarvel_node/events.h"
#include "tarvel_node/consensus/handler.h"
#include "tarvel_node/node/internal.h"
#include "tarvel_node/mempool/pool.h"
#include "tarvel_node/consensus/shared_state.h"
#include "tarvel_node/node/task_runtime.h"

namespace tarvel_node {

// Both ends of the endpoints channel until the HTTP thread takes its
// receiver.
struct EndpointChannel {
  std::optional<tarvel_api::EndpointSender> sender;
  std::optional<tarvel_api::EndpointReceiver> receiver;
};

// The node's seven bounded channels, in this order, each holding the
// capacity of the memory pool settings named beside it.
struct NodeChannel {
  explicit NodeChannel(const EventsPoolCapacity& capacity);

  ChannelPair<PeerRequest> network_requests;                 // network_requests_capacity
  ChannelPair<InternalCommand> internal_requests;            // internal_events_capacity
  EndpointChannel endpoints;                                 // internal_events_capacity
  ChannelPair<Verified<tarvel::AnyTx>> transactions;         // api_requests_capacity
  ChannelPair<ApiRequest> api_requests;                      // api_requests_capacity
  ChannelPair<PeerEvent> network_events;                     // network_events_capacity
  ChannelPair<InternalEvent> internal_events;                // internal_events_capacity

  // A new sender of `transactions`, for the ledger and the HTTP side.
  tarvel::ApiSender<Verified<tarvel::AnyTx>> api_sender() const { return *transactions.sender; }
  // A new sender of `endpoints`, for runtimes announcing their endpoints.
  tarvel_api::EndpointSender endpoints_sender() const { return *endpoints.sender; }
};

// The senders the consensus handler is given: its requests to the internal
// and the network part go out through named senders, so that the handler
// never waits.
class HandlerSenders final : public HandlerOutputs {
 public:
  HandlerSenders(NamedSender<InternalCommand> internal_requests, NamedSender<PeerRequest> network_requests,
                 tarvel::ApiSender<Verified<tarvel::AnyTx>> transactions, Sender<ApiRequest> api_requests)
      : internal_requests(std::move(internal_requests)),
        network_requests(std::move(network_requests)),
        transactions(std::move(transactions)),
        api_requests(std::move(api_requests)) {}

  void send_internal(InternalCommand command) override { internal_requests.send(std::move(command)); }
  void send_peer_request(PeerRequest request) override { network_requests.send(std::move(request)); }

  NamedSender<InternalCommand> internal_requests;  // "internal request"
  NamedSender<PeerRequest> network_requests;       // "network request"
  tarvel::ApiSender<Verified<tarvel::AnyTx>> transactions;
  Sender<ApiRequest> api_requests;
};

// Asks a running node to stop.
class ShutdownHandle {
 public:
  explicit ShutdownHandle(Sender<ApiRequest> sender) : sender_(std::move(sender)) {}

  // Sends `ApiRequest::Shutdown`, waiting while the channel is full;
  // `SendError` when the handler loop has dropped its receiver.
  boost::asio::awaitable<std::expected<void, tarvel_async::SendError>> shutdown() && {
    return sender_.send_message(ApiRequest{ApiRequest::Shutdown{}});
  }

 private:
  Sender<ApiRequest> sender_;
};

// The node's listen address and the system clock.
class DefaultSystemState final : public SystemStateProvider {
 public:
  explicit DefaultSystemState(tarvel_async::SocketAddress listen_address) : listen_address_(std::move(listen_address)) {}

  tarvel_async::SocketAddress listen_address() const override { return listen_address_; }
  SystemTime current_time() const override { return std::chrono::system_clock::now(); }
  // "DefaultSystemState(127.0.0.1:2000)".
  std::string debug_string() const { return "DefaultSystemState(" + listen_address_.to_string() + ")"; }

 private:
  tarvel_async::SocketAddress listen_address_;
};

// Makes a runtime for the ledger; called at once with the node's channels,
// so that the runtime can take an endpoints sender.
using RuntimeFn = std::function<tarvel::RuntimeInstance(const NodeChannel&)>;

class Node;

class NodeBuilder {
 public:
  // Checks `config` first and stops with "Node configuration is
  // inconsistent: " and the check's error before anything exists; then makes
  // the channels and the ledger's read handle. `runtime` takes the node's
  // detached tasks and blocking work.
  NodeBuilder(std::shared_ptr<tarvel_merkledb::Database> database, NodeConfig config, tarvel_keys::Keys keys,
              std::shared_ptr<TaskSpawner> runtime);
  NodeBuilder(NodeBuilder&&) = default;
  NodeBuilder(const NodeBuilder&) = delete;
  NodeBuilder& operator=(const NodeBuilder&) = delete;

  NodeBuilder with_genesis_config(tarvel::GenesisConfig config) &&;
  NodeBuilder with_runtime_fn(const RuntimeFn& make_runtime) &&;
  // Keeps `manager`, dropping one set before.
  NodeBuilder with_config_manager(std::shared_ptr<ConfigManager> manager) &&;
  NodeBuilder with_plugin(std::unique_ptr<NodePlugin> plugin) &&;
  // Replaces the standard pool manager.
  NodeBuilder with_pool_manager(std::unique_ptr<ManagePool> manager) &&;

  const NodeChannel& channel() const { return channel_; }

  // Builds the ledger (genesis on an empty database), the shared node state,
  // the plugins' endpoints, the HTTP servers' settings and the handler.
  Node build() &&;

 private:
  NodeChannel channel_;
  std::optional<tarvel::BlockchainBuilder> blockchain_builder_;
  NodeConfig node_config_;
  std::shared_ptr<ConfigManager> config_manager_;
  std::unique_ptr<ManagePool> pool_manager_;
  std::vector<std::unique_ptr<NodePlugin>> plugins_;
  tarvel_keys::Keys node_keys_;
  std::shared_ptr<TaskSpawner> runtime_;
  std::shared_ptr<tarvel::PoolAdmission> pool_admission_;
};

// A built node, ready to run once (see reactor.h for `run`).
class Node {
 public:
  Node(Node&&) = default;
  Node& operator=(Node&&) = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The handler's consensus state.
  const State& state() const { return handler->state(); }
  // A handle that asks the running node to stop.
  ShutdownHandle shutdown_handle() const { return ShutdownHandle(*channel.api_requests.sender); }
  // The ledger's read handle.
  tarvel::Blockchain blockchain() const { return handler->blockchain().as_ref(); }

  // Runs the node until it stops (see reactor.h): success, or the error
  // that ended it.
  static boost::asio::awaitable<std::expected<void, tarvel_async::IoError>> run(Node node);

  tarvel_api::ApiManagerConfig api_manager_config;
  NetworkConfiguration network_config;
  std::unique_ptr<NodeHandler> handler;
  NodeChannel channel;
  std::shared_ptr<TaskSpawner> runtime;

 private:
  friend class NodeBuilder;
  Node(tarvel_api::ApiManagerConfig api_manager_config, NetworkConfiguration network_config,
       std::unique_ptr<NodeHandler> handler, NodeChannel channel, std::shared_ptr<TaskSpawner> runtime)
      : api_manager_config(std::move(api_manager_config)),
        network_config(std::move(network_config)),
        handler(std::move(handler)),
        channel(std::move(channel)),
        runtime(std::move(runtime)) {}
};

}  // namespace tarvel_node
