// Peers and the outgoing request cycle of the node handler.

#include <spdlog/spdlog.h>

#include "tarvel/blockchain/schema.h"
#include "tarvel/helpers/logger.h"
#include "tarvel_node/handler.h"

namespace tarvel_node {

namespace {

// Created on the first call and kept for the rest of the program, so the returned reference stays
// valid.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = tarvel::logger_for("tarvel_node::handler");
  return log;
}

// A request is first sent, and retried, this long after it is registered.
constexpr std::uint64_t REQUEST_TIMEOUT_MS = 100;

}  // namespace

// Filters a peer's Connect before storing it: our own address, our own key and peers outside the
// connect list are dropped first, then stale or contradictory data. What passes replaces the
// stored message in memory and in the database, and a Connect goes back only if the peer is new or
// its address changed.
void NodeHandler::handle_connect(Verified<Connect> connect) {
  const PublicKey peer = connect.author();
  const std::string host = connect.inner().host;
  if (host == state_.our_connect_message().inner().host) {
    logger()->trace("Received Connect with same address as our external_address.");
    return;
  }
  if (peer == state_.keys().consensus_pk()) {
    logger()->trace("Received Connect with same pub_key as ours.");
    return;
  }
  auto list = state_.connect_list();
  if (!list.is_peer_allowed(peer)) {
    logger()->error("Received connect message from '{}' peer which not in ConnectList.",
                    tarvel_crypto::debug_string(peer));
    return;
  }
  bool need_connect = true;
  if (auto it = state_.peers.find(peer); it != state_.peers.end()) {
    const auto& stored = it->second.inner();
    // The stored message's time decides. With time 10 and host A stored, time 9 is refused, time
    // 10 with host B is refused as contradictory, time 11 with host B updates the address and
    // reconnects, and time 11 with host A is stored without reconnecting.
    const auto& time = connect.inner().time;
    if (time < stored.time) {
      logger()->error("Received outdated Connect message from `{}`", host);
      return;
    }
    if (time == stored.time) {
      if (host != stored.host) {
        logger()->error("Received weird Connect message from `{}`", host);
        return;
      }
      // A repeat of the stored message is not answered; replying to it could keep two peers
      // sending Connect to each other.
      need_connect = false;
    } else {
      need_connect = host != stored.host;
      if (need_connect) {
        logger()->info("Updating connect list for peer: `{}` with new addr: `{}`", tarvel_crypto::debug_string(peer),
                       host);
        list.update_peer(peer, host);
      }
    }
  }
  state_.peers.insert_or_assign(peer, connect);
  logger()->info("Received Connect message from `{}`. Need to connect: `{}`", host, need_connect);
  persist_.persist_changes([&](NodeSchema<tarvel_merkledb::Fork*>& schema) { schema.save_peer(peer, connect); },
                           "Cannot save `Connect` from peer");
  if (need_connect) {
    logger()->info("Send Connect message to `{}`", host);
    // The parameter `connect` hides the method of the same name, hence the explicit `this->`.
    this->connect(peer);
  }
}

// Forgets the peer's connection, its Connect message and its database record, whether or not each
// was present. The result tells only whether a Connect message was held in `state_.peers`.
bool NodeHandler::remove_peer_with_addr(const PublicKey& key) {
  state_.connections.erase(key);
  const bool removed = state_.peers.erase(key) > 0;
  persist_.persist_changes([&](NodeSchema<tarvel_merkledb::Fork*>& schema) { schema.remove_peer_with_pubkey(key); },
                           "Cannot remove peer from peer cache");
  const auto& validators = state_.consensus_config().validator_keys;
  const bool is_validator = std::any_of(validators.begin(), validators.end(),
                                        [&](const tarvel::ValidatorKeys& keys) { return keys.consensus_key == key; });
  // A validator that is still allowed is contacted again at once, after the removal, so the fresh
  // attempt does not meet the old entries.
  if (is_validator && state_.connect_list().is_peer_allowed(key)) connect(key);
  return removed;
}

void NodeHandler::broadcast_status() {
  // The pool size adds the transactions in the database to those still in the memory cache: 30
  // stored and 5 cached are reported as 35.
  Status status{state_.epoch, state_.height, blockchain_.as_ref().last_hash(),
                blockchain_.as_ref().pool_size() + state_.tx_cache.entries.size()};
  logger()->trace("Broadcast status: {}", debug_string(status));
  broadcast(sign(std::move(status)).raw());
}

// Status handling, peer exchange, answers to requests, responses and block
// synchronisation are not part of this handler yet: the messages are taken
// and dropped.
void NodeHandler::handle_status(const Verified<Status>&) {}
void NodeHandler::exchange_peers() {}
void NodeHandler::request_next_block() {}
void NodeHandler::handle_request(const Requests&) {}
void NodeHandler::handle_response(const Responses&) {}

// Sends nothing itself. When `state_.request` returns true, a timer is started without a peer, and
// its expiry leads to the first send.
void NodeHandler::request(const RequestData& data, const PublicKey& peer) {
  if (state_.request(data, peer)) add_request_timeout(data, std::nullopt);
}

void NodeHandler::add_request_timeout(RequestData data, std::optional<PublicKey> peer) {
  logger()->trace("ADD REQUEST TIMEOUT");
  send_internal(InternalCommand{InternalCommand::Timeout{
      add_millis(now(), REQUEST_TIMEOUT_MS), TimeoutKind{TimeoutKind::Request{std::move(data), std::move(peer)}}}});
}

// One turn of the cycle: `state_.retry` picks the next peer, or none, which ends the cycle. A
// request registered at 0 ms is first sent at about 100 ms and tried again at about 200 ms.
void NodeHandler::handle_request_timeout(const RequestData& data, const std::optional<PublicKey>& peer) {
  logger()->trace("HANDLE REQUEST TIMEOUT");
  auto next = state_.retry(data, peer);
  if (!next) return;
  // Armed before the pause check, so a paused node keeps the cycle going and sends again once it
  // is enabled.
  add_request_timeout(data, *next);
  if (!is_enabled_) {
    logger()->trace("Not sending a request {} because the node is paused.", debug_string(data));
    return;
  }
  send_request(data, *next);
}

// Builds the message from the state at the time of sending, not of registration, so a retry asks
// only for what is missing by then.
void NodeHandler::send_request(const RequestData& data, const PublicKey& peer) {
  std::optional<tarvel::SignedMessage> message = std::visit(
      [&](const auto& d) -> std::optional<tarvel::SignedMessage> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, RequestData::Propose>) {
          return sign(ProposeRequest{peer, state_.epoch, d.hash}).raw();
        } else if constexpr (std::is_same_v<D, RequestData::PoolTransactions>) {
          return sign(PoolTransactionsRequest{peer}).raw();
        } else if constexpr (std::is_same_v<D, RequestData::ProposeTransactions>) {
          // The propose must still be in `state_.proposes`, as `at` throws for a missing key.
          const auto& unknown = state_.proposes.at(d.propose_hash).unknown_txs;
          return sign(TransactionsRequest{peer, std::vector<Hash>(unknown.begin(), unknown.end())}).raw();
        } else if constexpr (std::is_same_v<D, RequestData::BlockTransactions>) {
          // Without an incomplete block there is nothing to ask for; the empty result makes the
          // method return before sending.
          if (!state_.incomplete_block) return std::nullopt;
          const auto& unknown = state_.incomplete_block->unknown_txs;
          return sign(TransactionsRequest{peer, std::vector<Hash>(unknown.begin(), unknown.end())}).raw();
        } else if constexpr (std::is_same_v<D, RequestData::Prevotes>) {
          return sign(PrevotesRequest{peer, state_.epoch, d.round, d.propose_hash,
                                      state_.known_prevotes(d.round, d.propose_hash)})
              .raw();
        } else if constexpr (std::is_same_v<D, RequestData::Block>) {
          // A default epoch marks a request for an ordinary block; the last branch fills in the
          // epoch as well.
          return sign(BlockRequest{peer, d.height, Height{}}).raw();
        } else {
          return sign(BlockRequest{peer, d.block_height, d.epoch}).raw();
        }
      },
      data.kind);
  if (!message) return;
  logger()->trace("Send request {} to peer {}", debug_string(data), tarvel_crypto::debug_string(peer));
  send_to_peer(peer, std::move(*message));
}

}  // namespace tarvel_node
