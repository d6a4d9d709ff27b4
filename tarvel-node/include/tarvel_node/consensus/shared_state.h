#pragma once
// What the consensus engine publishes for the HTTP side, and the node's
// plugin interface.
//
// `SharedNodeState` is a cheap handle: copies share one record behind one
// reader-writer lock. The engine's thread is the only writer (a refresh from
// its `State` at start, whenever a peer connects or disconnects and every
// `state_update_timeout` milliseconds; the role; the consensus switch); HTTP
// threads read. Readers return copies and never keep
// the lock after they return.
//
// `NodePlugin` is how a component adds HTTP endpoints with access to the
// node and hears of every committed block.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvel/blockchain/api_sender.h"
#include "tarvel/blockchain/blockchain.h"
#include "tarvel/blockchain/config.h"
#include "tarvel/helpers/types.h"
#include "tarvel_api/api.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_node/events.h"

namespace tarvel_node {

class Mempool;
class State;

// This node's role: a validator with its index, or an auditor.
struct NodeRole {
  std::optional<tarvel::ValidatorId> validator_id;

  static NodeRole validator(tarvel::ValidatorId id) { return NodeRole{id}; }
  static NodeRole auditor() { return NodeRole{std::nullopt}; }
  bool is_validator() const { return validator_id.has_value(); }

  bool operator==(const NodeRole&) const = default;
};

class SharedNodeState {
 public:
  // A fresh record: no connections and no validators, an auditor, consensus
  // on.
  explicit SharedNodeState(std::uint64_t state_update_timeout);

  // (address text, key) of the peers that connected to this node, and of
  // those it connected to.
  std::vector<std::pair<std::string, tarvel_crypto::PublicKey>> incoming_connections() const;
  std::vector<std::pair<std::string, tarvel_crypto::PublicKey>> outgoing_connections() const;
  // Whether enough validators are connected for consensus: the distinct
  // validator keys among both directions' connections, plus this node when
  // it is a validator, reach the majority count. False before the first
  // refresh.
  bool consensus_status() const;
  bool is_enabled() const;
  std::size_t tx_cache_size() const;
  std::uint64_t state_update_timeout() const { return state_update_timeout_; }

  // Copies what the record shows from the engine's state; `is_enabled` stays.
  void update_node_state(const State& state, const Mempool& mempool);
  // The same refresh from its parts: the validators in force, this node's
  // role, the transaction cache's size and every live connection.
  void refresh(const std::vector<tarvel::ValidatorKeys>& validators, NodeRole role, std::size_t tx_cache_size,
               const std::vector<std::pair<tarvel_crypto::PublicKey, ConnectedPeerAddr>>& connections);
  void set_enabled(bool enabled);
  void set_node_role(NodeRole role);

 private:
  struct Record {
    std::unordered_map<std::string, tarvel_crypto::PublicKey> incoming_connections;
    std::unordered_map<std::string, tarvel_crypto::PublicKey> outgoing_connections;
    std::size_t majority_count = 0;
    std::vector<tarvel::ValidatorKeys> validators;
    std::size_t tx_cache_size = 0;
    NodeRole node_role = NodeRole::auditor();
    bool is_enabled = true;
  };
  struct Inner {
    mutable std::shared_mutex mutex;
    Record record;
  };

  std::shared_ptr<Inner> inner_;
  std::uint64_t state_update_timeout_;
};

// What a plugin gets for building its endpoints. Borrows the blockchain and
// the shared state, which outlive it.
class PluginApiContext {
 public:
  PluginApiContext(const tarvel::Blockchain& blockchain, const SharedNodeState& node_state,
                   tarvel::ApiSender<ApiRequest> api_sender)
      : blockchain_(&blockchain), node_state_(&node_state), api_sender_(std::move(api_sender)) {}

  const tarvel::Blockchain& blockchain() const { return *blockchain_; }
  const SharedNodeState& node_state() const { return *node_state_; }
  // A further sending end of the node's control requests.
  tarvel::ApiSender<ApiRequest> api_sender() const { return api_sender_; }

 private:
  const tarvel::Blockchain* blockchain_;
  const SharedNodeState* node_state_;
  tarvel::ApiSender<ApiRequest> api_sender_;
};

// A node plugin. Held by the node as an owned pointer, in the order added.
class NodePlugin {
 public:
  virtual ~NodePlugin() = default;
  // After every committed normal block, with a snapshot taken after it. Does
  // nothing by default.
  virtual void after_commit(const tarvel_merkledb::Snapshot& snapshot) { (void)snapshot; }
  // The endpoints the plugin adds, each under its path prefix.
  virtual std::vector<std::pair<std::string, tarvel_api::ApiBuilder>> wire_api(const PluginApiContext& context) = 0;
};

}  // namespace tarvel_node
