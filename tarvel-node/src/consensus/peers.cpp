// Peers of the node handler: their `Connect`s, statuses and the peer exchange.

#include <spdlog/spdlog.h>

#include "tarvel/blockchain/schema.h"
#include "tarvel_base/log.h"
#include "tarvel_base/quoted.h"
#include "tarvel_node/consensus/handler.h"

#include "handler_logger.h"

namespace tarvel_node {

void NodeHandler::handle_connect(Verified<Connect> connect) {
  const PublicKey peer = connect.author();
  const std::string host = connect.inner().host;
  // The host is the peer's own text: escaped wherever it is logged.
  const std::string logged_host = tarvel::escaped(host);
  if (host == state_.our_connect_message().inner().host) {
    handler_logger()->trace("Received Connect with same address as our external_address.");
    return;
  }
  if (peer == state_.keys().consensus_pk()) {
    handler_logger()->trace("Received Connect with same pub_key as ours.");
    return;
  }
  auto list = state_.connect_list();
  if (!list.is_peer_allowed(peer)) {
    handler_logger()->error("Received connect message from '{}' peer which not in ConnectList.",
                    tarvel_crypto::debug_string(peer));
    return;
  }
  bool need_connect = true;
  if (auto it = state_.peers().find(peer); it != state_.peers().end()) {
    const auto& stored = it->second.inner();
    const auto& time = connect.inner().time;
    if (time < stored.time) {
      handler_logger()->error("Received outdated Connect message from `{}`", logged_host);
      return;
    }
    if (time == stored.time) {
      if (host != stored.host) {
        handler_logger()->error("Received weird Connect message from `{}`", logged_host);
        return;
      }
      need_connect = false;
    } else {
      need_connect = host != stored.host;
      if (need_connect) {
        handler_logger()->info("Updating connect list for peer: `{}` with new addr: `{}`", tarvel_crypto::debug_string(peer),
                       logged_host);
        list.update_peer(peer, host);
      }
    }
  }
  state_.add_peer(peer, connect);
  handler_logger()->info("Received Connect message from `{}`. Need to connect: `{}`", logged_host, need_connect);
  persist_.persist_changes([&](NodeSchema<tarvel_merkledb::Fork*>& schema) { schema.save_peer(peer, connect); },
                           "Cannot save `Connect` from peer");
  if (need_connect) {
    handler_logger()->info("Send Connect message to `{}`", logged_host);
    this->connect(peer);
  }
}

bool NodeHandler::remove_peer_with_addr(const PublicKey& key) {
  state_.remove_connection(key);
  api_state_.update_node_state(state_, mempool_);
  const bool removed = state_.remove_peer(key);
  persist_.persist_changes([&](NodeSchema<tarvel_merkledb::Fork*>& schema) { schema.remove_peer_with_pubkey(key); },
                           "Cannot remove peer from peer cache");
  const auto& validators = state_.consensus_config().validator_keys;
  const bool is_validator = std::any_of(validators.begin(), validators.end(),
                                        [&](const tarvel::ValidatorKeys& keys) { return keys.consensus_key == key; });
  if (is_validator && state_.connect_list().is_peer_allowed(key)) connect(key);
  return removed;
}

void NodeHandler::broadcast_status() {
  Status status{state_.epoch(), state_.height(), blockchain_.as_ref().last_hash(),
                blockchain_.as_ref().pool_size() + mempool_.tx_cache().entries.size()};
  handler_logger()->trace("Broadcast status: {}", debug_string(status));
  broadcast(sign(std::move(status)).raw());
}

void NodeHandler::handle_status(const Verified<Status>& msg) {
  const Status& status = msg.inner();
  const PublicKey peer = msg.author();
  handler_logger()->trace("HANDLE STATUS: current epoch / height = {} / {}, msg epoch / height = {} / {}", state_.epoch().value,
                  state_.height().value, status.epoch.value, status.blockchain_height.value);
  if (!state_.connect_list().is_peer_allowed(peer)) {
    handler_logger()->error("Received status message from peer = `{}` which not in ConnectList.",
                    tarvel_crypto::debug_string(peer));
    return;
  }
  state_.update_peer_state(peer, PeerState{status.epoch, status.blockchain_height});
  // The requests follow what this message says, whatever the peer state kept.
  if (status.blockchain_height > state_.height()) {
    request(RequestData{RequestData::Block{state_.height()}}, peer);
    // A peer ahead holds the transactions of the block being collected. Once
    // every peer asked for them has failed, nothing else would ask again,
    // and every later block would be refused while this one waits.
    if (state_.incomplete_block()) request(RequestData{RequestData::BlockTransactions{}}, peer);
    // The rest of the window, and a block kept from ahead whose turn came
    // with a commit of consensus. With this peer connected and ahead, that
    // asks for blocks only.
    if (state_.peers().contains(peer)) request_next_block();
  } else if (status.epoch > state_.epoch()) {
    request(RequestData{RequestData::BlockOrEpoch{state_.height(), state_.epoch()}}, peer);
  }
  // The pool of a peer that is behind holds what this node has committed
  // already, and every known peer asked for its pool sends all of it: one
  // peer not behind is asked, at most once per interval.
  if (mempool_.len() == 0 && status.pool_size != 0 &&
      status.blockchain_height >= state_.height() &&
      (!last_pool_request_ || now() >= add_millis(*last_pool_request_, POOL_REQUEST_INTERVAL_MS))) {
    last_pool_request_ = now();
    request(RequestData{RequestData::PoolTransactions{}}, peer);
  }
}

void NodeHandler::handle_peers_request(const Verified<PeersRequest>& request) {
  const PublicKey peer = request.author();
  std::vector<const Verified<Connect>*> connects;
  connects.reserve(state_.peers().size());
  for (const auto& [key, connect] : state_.peers()) connects.push_back(&connect);
  if (handler_logger()->should_log(spdlog::level::trace)) {
    std::string list;
    for (const auto* connect : connects) list += (list.empty() ? "" : ", ") + debug_string(*connect);
    handler_logger()->trace("HANDLE REQUEST PEERS: Sending [{}] peers to `{}`", list, tarvel_crypto::debug_string(peer));
  }
  for (const auto* connect : connects) send_to_peer(peer, connect->raw());
}

void NodeHandler::exchange_peers() {
  if (state_.peers().empty()) return;
  std::uniform_int_distribution<std::size_t> pick(0, state_.peers().size() - 1);
  auto it = std::next(state_.peers().begin(), static_cast<std::ptrdiff_t>(pick(random_)));
  const PublicKey key = it->first;
  handler_logger()->trace("Request peers from peer with addr `{}`", tarvel::escaped(it->second.inner().host));
  send_to_peer(key, sign(PeersRequest{key}).raw());
}

}  // namespace tarvel_node
