// The request loop: one task per message the node asks to send, which
// queues it for a connected peer or connects on demand first.

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "network_log.h"
#include "tarvel_node/network/handler.h"

namespace tarvel_node {

namespace asio = boost::asio;
using Result = NetworkHandler::Result;

namespace {

// The end of the line for a request's error: it is logged here and goes no further. The handler,
// key and message are taken by value, so the coroutine frame owns them.
asio::awaitable<void> run_request(NetworkHandler handler, tarvel_crypto::PublicKey key,
                                  tarvel::SignedMessage message) {
  auto result = co_await handler.handle_send_message(key, std::move(message));
  if (!result) {
    network_log()->error("Cannot send message to peer {}: {}", tarvel_crypto::debug_string(key),
                         result.error().message());
  }
}

}  // namespace

asio::awaitable<void> NetworkHandler::handle_requests(NetworkHandler handler, Receiver<PeerRequest> requests) {
  for (;;) {
    auto request = co_await requests.receive();
    // An empty receive means the request channel has ended. Tasks spawned earlier carry on with
    // their own handler copies.
    if (!request) co_return;
    auto& send = std::get<PeerRequest::SendMessage>(request->kind);
    // A task of its own keeps a slow connect from holding up later requests. The lambda moves its
    // captures into the parameters of `run_request`, so the coroutine refers to nothing in the
    // lambda once it has returned.
    tarvel_api::spawn_on(handler.spawner_->next_loop(),
                         [handler, key = send.key, message = std::move(send.message)]() mutable {
                           return run_request(std::move(handler), key, std::move(message));
                         });
  }
}

asio::awaitable<Result> NetworkHandler::handle_send_message(tarvel_crypto::PublicKey key,
                                                            tarvel::SignedMessage message) const {
  // The read lock ends with this condition, before the co_await. If the peer leaves in between,
  // `queue_message` finds no entry, drops the message, and the result is still a success.
  if (pool_.read()->contains(key)) {
    co_await pool_.send_message(key, std::move(message));
    co_return Result{};
  }
  // Without a free outgoing slot the node is told by an event, and the result is an error only if
  // that event cannot be sent.
  if (can_create_connections()) co_return co_await create_new_connection(key, std::move(message));
  co_return co_await send_unable_connect_event(key);
}

asio::awaitable<Result> NetworkHandler::create_new_connection(tarvel_crypto::PublicKey key,
                                                              tarvel::SignedMessage message) const {
  auto operation = connect(key, handshake_params_);
  if (!operation) co_return std::unexpected(operation.error());
  // Awaited before the message is queued, because the pool silently drops a message for a key
  // without an entry.
  if (auto connected = co_await (*operation)(); !connected) co_return connected;
  // Our own `Connect` went with the handshake already.
  if (message == handshake_params_.our_connect_message) co_return Result{};
  co_await pool_.send_message(key, std::move(message));
  co_return Result{};
}

bool NetworkHandler::can_create_connections() const {
  // Incoming connections don't use up the limit: with a maximum of 2, two outgoing and five
  // incoming give 2 < 2, so no further connect is started, while one outgoing leaves room.
  return pool_.read()->count_outgoing() < network_config_.max_outgoing_connections;
}

asio::awaitable<Result> NetworkHandler::send_unable_connect_event(tarvel_crypto::PublicKey key) const {
  PeerEvent event{PeerEvent::UnableConnectToPeer{key}};
  auto sent = co_await network_tx_.send_message(std::move(event));
  if (!sent) co_return std::unexpected(NetworkError::closed("can't send network event"));
  co_return Result{};
}

}  // namespace tarvel_node
