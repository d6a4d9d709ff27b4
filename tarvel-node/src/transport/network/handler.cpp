/*
 * Sets up the state the listener and the connect routine work from, and checks the peer's first
 * message. Both directions pass what the handshake delivered through parse_connect_msg before they
 * register the connection with the pool. A failure there comes back as a rejection, and nothing is
 * registered.
 */
#include "tarvel_node/transport/network/handler.h"

#include <utility>

#include <fmt/format.h>

#include "tarvel_node/transport/network/pending_handshakes.h"
#include "tarvel_node/transport/network/refusal_log.h"

namespace tarvel_node {

// The spawner is kept by address, so it must outlive this handler and the copies that tasks hold.
NetworkHandler::NetworkHandler(tarvel_async::SocketAddress listen_address, SharedConnectionPool pool,
                               NetworkConfiguration network_config, Sender<PeerEvent> network_tx,
                               HandshakeParams handshake_params, SharedConnectList connect_list, TaskSpawner& spawner)
    : listen_address_(std::move(listen_address)),
      pool_(std::move(pool)),
      network_config_(std::move(network_config)),
      network_tx_(std::move(network_tx)),
      handshake_params_(std::move(handshake_params)),
      connect_list_(std::move(connect_list)),
      spawner_(&spawner),
      pending_(PendingHandshakes::create({HANDSHAKE_ALLOWANCE, HANDSHAKES_PER_ADDRESS})),
      refusals_(RefusalLog::create()) {}

std::size_t NetworkHandler::incoming_handshakes() const { return pending_->size(); }

std::expected<Verified<Connect>, NetworkError> NetworkHandler::parse_connect_msg(
    ByteSpan raw, const tarvel_crypto::x25519::PublicKey& peer_static_key) {
  auto parsed = Message::from_bytes(raw);
  if (!parsed) return std::unexpected(NetworkError::rejected(parsed.error().message()));
  auto& message = *parsed;
  auto* service = std::get_if<Service>(&message.kind);
  // Null for a non-service message as well as for a service message of another kind.
  auto* connect = service != nullptr ? std::get_if<Verified<Connect>>(&service->kind) : nullptr;
  if (connect == nullptr) {
    return std::unexpected(NetworkError::rejected(
        fmt::format("First message from a remote peer is not `Connect`, got={}", debug_string(message))));
  }
  // The author's key, converted to x25519, must equal the static key from the handshake; otherwise
  // a peer could present a Connect signed by someone else.
  if (tarvel_crypto::x25519::into_x25519_public_key(connect->author()) != peer_static_key) {
    return std::unexpected(NetworkError::rejected("Connect message public key doesn't match with the received peer key"));
  }
  return std::move(*connect);
}

}  // namespace tarvel_node
