/*
 * Keeps a lock-guarded copy of selected consensus state, so that readers need not touch State
 * itself. update_node_state gathers the values from State and Mempool, and refresh writes them
 * under one exclusive lock; readers take the shared lock and so cannot meet a half-written record.
 * A refresh leaves is_enabled alone, which set_enabled writes.
 */
#include "tarvel_node/consensus/shared_state.h"

#include <mutex>
#include <unordered_set>

#include "tarvel_node/consensus/state.h"

namespace tarvel_node {
namespace {

// Copies the entries, so the result stays usable once the caller's lock is gone. The order is that
// of the hash map and means nothing.
std::vector<std::pair<std::string, tarvel_crypto::PublicKey>> listed(
    const std::unordered_map<std::string, tarvel_crypto::PublicKey>& connections) {
  return {connections.begin(), connections.end()};
}

}  // namespace

SharedNodeState::SharedNodeState(std::uint64_t state_update_timeout)
    : inner_(std::make_shared<Inner>()), state_update_timeout_(state_update_timeout) {}

std::vector<std::pair<std::string, tarvel_crypto::PublicKey>> SharedNodeState::incoming_connections() const {
  std::shared_lock lock(inner_->mutex);
  return listed(inner_->record.incoming_connections);
}

std::vector<std::pair<std::string, tarvel_crypto::PublicKey>> SharedNodeState::outgoing_connections() const {
  std::shared_lock lock(inner_->mutex);
  return listed(inner_->record.outgoing_connections);
}

bool SharedNodeState::consensus_status() const {
  std::shared_lock lock(inner_->mutex);
  const Record& r = inner_->record;
  // A quorum of zero would be met by nobody at all, since total >= 0 holds for an empty set.
  if (r.majority_count == 0) return false;
  // A validator connected both ways is one validator: count keys, not
  // connections.
  std::unordered_set<tarvel_crypto::PublicKey> connected;
  auto count = [&](const std::unordered_map<std::string, tarvel_crypto::PublicKey>& connections) {
    for (const auto& [address, key] : connections) {
      for (const auto& validator : r.validators) {
        if (validator.consensus_key == key) {
          connected.insert(key);
          break;
        }
      }
    }
  };
  count(r.incoming_connections);
  count(r.outgoing_connections);
  // This node counts itself if it is a validator. With a quorum of 3, a validator needs two other
  // connected validators and an auditor three.
  const std::size_t total = connected.size() + (r.node_role.is_validator() ? 1 : 0);
  return total >= r.majority_count;
}

bool SharedNodeState::is_enabled() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->record.is_enabled;
}

std::size_t SharedNodeState::tx_cache_size() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->record.tx_cache_size;
}

void SharedNodeState::update_node_state(const State& state, const Mempool& mempool) {
  const NodeRole role =
      state.validator_state() ? NodeRole::validator(state.validator_state()->id) : NodeRole::auditor();
  // These arguments are built before refresh takes the lock, which keeps the time readers wait
  // short.
  refresh(state.consensus_config().validator_keys, role, mempool.tx_cache().entries.size(),
          {state.connections().begin(), state.connections().end()});
}

void SharedNodeState::refresh(const std::vector<tarvel::ValidatorKeys>& validators, NodeRole role,
                              std::size_t tx_cache_size,
                              const std::vector<std::pair<tarvel_crypto::PublicKey, ConnectedPeerAddr>>& connections) {
  std::unique_lock lock(inner_->mutex);
  Record& r = inner_->record;
  // Both maps are rebuilt from empty, so peers that have disconnected drop out.
  r.incoming_connections.clear();
  r.outgoing_connections.clear();
  r.majority_count = tarvel::byzantine_quorum(validators.size());
  r.node_role = role;
  r.validators = validators;
  r.tx_cache_size = tx_cache_size;
  for (const auto& [key, address] : connections) {
    auto& target = address.is_incoming() ? r.incoming_connections : r.outgoing_connections;
    target.insert_or_assign(address.socket_address().to_string(), key);
  }
}

void SharedNodeState::set_enabled(bool enabled) {
  std::unique_lock lock(inner_->mutex);
  inner_->record.is_enabled = enabled;
}

// Holds until the next refresh, which overwrites the role with the one derived from State.
void SharedNodeState::set_node_role(NodeRole role) {
  std::unique_lock lock(inner_->mutex);
  inner_->record.node_role = role;
}

}  // namespace tarvel_node
