/*
 * Assembles a node in three stages. The constructor checks the configuration, makes the channels
 * and starts a blockchain builder; the `with_` steps consume the builder and hand it back with one
 * part added or replaced; `build` connects plugins, API servers and handler and moves them into
 * the node. The order inside `build` matters, because it lends out or copies from objects that
 * later steps move away. A builder is spent once `build` has run.
 */
#include "tarvel_node/node/builder.h"

#include <map>

#include "tarvel_base/panic.h"
#include "tarvel_crypto/init.h"

namespace tarvel_node {

// Transactions and API requests are both sized by the API capacity, and internal requests and
// internal events both by the internal one, so changing either setting changes two channels at
// once.
NodeChannel::NodeChannel(const EventsPoolCapacity& capacity)
    : network_requests(capacity.network_requests_capacity),
      internal_requests(capacity.internal_events_capacity),
      transactions(capacity.api_requests_capacity),
      api_requests(capacity.api_requests_capacity),
      network_events(capacity.network_events_capacity),
      internal_events(capacity.internal_events_capacity) {
  // Made third, as its field stands; holds as many items as the other
  // channels of its capacity.
  auto [tx, rx] = tarvel_api::endpoint_channel(held_items(capacity.internal_events_capacity));
  endpoints.sender.emplace(std::move(tx));
  endpoints.receiver.emplace(std::move(rx));
}

namespace {

// Returns its argument so that the check can sit in the constructor's initializer list, before the
// first channel is sized. An inconsistent configuration panics there, and no builder comes into
// being.
const NodeConfig& checked(const NodeConfig& config) {
  if (auto valid = config.validate(); !valid) {
    tarvel::panic("Node configuration is inconsistent: " + valid.error().message());
  }
  return config;
}

}  // namespace

// `channel_` reads `config` before `node_config_` moves from it. Members are initialized in the
// order of their declaration, so `channel_` has to stay declared ahead of `node_config_`.
NodeBuilder::NodeBuilder(std::shared_ptr<tarvel_merkledb::Database> database, NodeConfig config,
                         tarvel_keys::Keys keys, std::shared_ptr<TaskSpawner> runtime)
    : channel_(checked(config).mempool.events_pool_capacity),
      node_config_(std::move(config)),
      pool_manager_(std::make_unique<StandardPoolManager>()),
      node_keys_(std::move(keys)),
      runtime_(std::move(runtime)) {
  // Every transaction sent into the node holds a place in its pool; a
  // submission finding it full waits a while for room.
  pool_admission_ =
      std::make_shared<tarvel::PoolAdmission>(node_config_.mempool.tx_pool_capacity, tarvel::SUBMISSION_PATIENCE);
  // Set before the next line passes the sender to the blockchain. `build` gives the same admission
  // object to the handler's configuration, so both work with one shared pool limit.
  channel_.api_sender().set_pool_admission(pool_admission_);
  blockchain_builder_.emplace(tarvel::Blockchain(std::move(database), node_keys_.service, channel_.api_sender()));
}

NodeBuilder NodeBuilder::with_genesis_config(tarvel::GenesisConfig config) && {
  // The argument is evaluated in full before `emplace` destroys the old builder, so the old one
  // can be moved from here.
  blockchain_builder_.emplace(std::move(*blockchain_builder_).with_genesis_config(std::move(config)));
  return std::move(*this);
}

NodeBuilder NodeBuilder::with_runtime_fn(const RuntimeFn& make_runtime) && {
  // The runtime is made while the channel still belongs to this builder, so the function can take
  // senders from it; `build` later moves the channel into the node.
  auto runtime = make_runtime(channel_);
  blockchain_builder_.emplace(std::move(*blockchain_builder_).with_runtime(std::move(runtime)));
  return std::move(*this);
}

NodeBuilder NodeBuilder::with_config_manager(std::shared_ptr<ConfigManager> manager) && {
  config_manager_ = std::move(manager);
  return std::move(*this);
}

NodeBuilder NodeBuilder::with_plugin(std::unique_ptr<NodePlugin> plugin) && {
  plugins_.push_back(std::move(plugin));
  return std::move(*this);
}

NodeBuilder NodeBuilder::with_pool_manager(std::unique_ptr<ManagePool> manager) && {
  // Takes the place of the `StandardPoolManager` set by the constructor; the last call wins.
  pool_manager_ = std::move(manager);
  return std::move(*this);
}

Node NodeBuilder::build() && {
  auto blockchain = std::move(*blockchain_builder_).build();
  blockchain_builder_.reset();
  tarvel_crypto::init();

  auto handler_config = HandlerConfig::create(node_config_.connect_list, node_config_.network, node_config_.mempool,
                                              node_keys_);
  handler_config.pool_admission = pool_admission_;
  SharedNodeState node_state(node_config_.api.state_update_timeout);

  tarvel_api::ApiAggregator aggregator;
  for (const auto& plugin : plugins_) {
    // The context is built from the blockchain and the node state, and both are moved into the
    // handler further down, so plugins have to wire their API before that.
    PluginApiContext context(blockchain.as_ref(), node_state, *channel_.api_requests.sender);
    aggregator.extend(plugin->wire_api(context));
  }

  auto system_state = std::make_shared<DefaultSystemState>(node_config_.listen_address);

  // Both servers take the JSON body limit: the private one serves bodies
  // from the same framework and must not fall back to another limit.
  const auto& api = node_config_.api;
  // A server is entered only for an address that is configured. With just the public address set,
  // the map holds one entry; with neither, it stays empty.
  std::map<tarvel_api::ApiAccess, tarvel_api::WebServerConfig> servers;
  if (api.public_api_address) {
    tarvel_api::WebServerConfig server(*api.public_api_address);
    server.allow_origin = api.public_allow_origin;
    server.json_payload_size = api.json_payload_size;
    servers.emplace(tarvel_api::ApiAccess::Public, std::move(server));
  }
  if (api.private_api_address) {
    tarvel_api::WebServerConfig server(*api.private_api_address);
    server.allow_origin = api.private_allow_origin;
    server.json_payload_size = api.json_payload_size;
    servers.emplace(tarvel_api::ApiAccess::Private, std::move(server));
  }
  auto api_manager_config = tarvel_api::ApiManagerConfig(std::move(servers), std::move(aggregator))
                                .with_retries(api.server_restart.retry_timeout, api.server_restart.max_retries);

  // The senders are taken from the channel and the runtime pointer is passed on here, because the
  // return below moves both into the node.
  auto senders = std::make_shared<HandlerSenders>(
      NamedSender<InternalCommand>(*channel_.internal_requests.sender, "internal request", runtime_),
      NamedSender<PeerRequest>(*channel_.network_requests.sender, "network request", runtime_),
      channel_.api_sender(), *channel_.api_requests.sender);

  auto handler = std::make_unique<NodeHandler>(std::move(blockchain), node_config_.external_address,
                                               std::move(senders), std::move(system_state),
                                               std::move(handler_config), std::move(node_state),
                                               std::move(config_manager_), std::move(pool_manager_));
  // Plugins reach the handler in the order they were added. The moves leave null pointers in the
  // vector, hence the clear.
  for (auto& plugin : plugins_) handler->add_plugin(std::move(plugin));
  plugins_.clear();

  // The peer connections' message limit is the handler's: the consensus
  // configuration in force, not the file's.
  return Node(std::move(api_manager_config), node_config_.network, std::move(handler), std::move(channel_),
              std::move(runtime_));
}

}  // namespace tarvel_node
