// The request loop: each message the node asks to send goes into its peer's
// queue at once, without a task of its own. A peer with neither a
// connection nor a connect in flight gets one connect, which its queue
// waits for; further messages wait in the same queue.

// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "network_log.h"
#include "tarvel_node/transport/network/handler.h"

namespace tarvel_node {

namespace asio = boost::asio;
using Result = NetworkHandler::Result;

namespace {

constexpr std::size_t REQUESTS_PER_TURN = 64;

void log_send_failure(const tarvel_crypto::PublicKey& key, const NetworkError& error) {
  network_log()->error("Cannot send message to peer {}: {}", tarvel_crypto::debug_string(key), error.message());
}

// One connect to `key`; its queue goes when it ends without a connection.
asio::awaitable<void> run_dial(NetworkHandler handler, tarvel_crypto::PublicKey key,
                               std::function<asio::awaitable<Result>()> operation) {
  auto result = co_await operation();
  const std::size_t dropped = handler.pool().end_dial(key);
  if (!result) {
    log_send_failure(key, result.error());
    if (dropped > 0) network_log()->debug("{} messages for peer {} dropped", dropped, key);
  }
}

asio::awaitable<void> report_unreachable(NetworkHandler handler, tarvel_crypto::PublicKey key) {
  auto result = co_await handler.send_unable_connect_event(key);
  if (!result) log_send_failure(key, result.error());
}

}  // namespace

asio::awaitable<void> NetworkHandler::handle_requests(NetworkHandler handler, Receiver<PeerRequest> requests) {
  for (std::size_t handled = 1;; ++handled) {
    auto request = co_await requests.receive();
    if (!request) co_return;
    auto& send = std::get<PeerRequest::SendMessage>(request->kind);
    handler.handle_send_message(send.key, std::move(send.message));
    // The loop is shared with the node's handler: a long run of requests
    // gives it a turn now and then.
    if (handled % REQUESTS_PER_TURN == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

void NetworkHandler::handle_send_message(const tarvel_crypto::PublicKey& key, tarvel::SignedMessage message) const {
  bool queued = false;
  {
    auto pool = pool_.read();
    queued = pool->contains(key) || pool->is_dialing(key);
  }
  if (queued) {
    pool_.send_message(key, std::move(message));
  } else if (can_create_connections()) {
    create_new_connection(key, std::move(message));
  } else {
    // Reported without a task while the events channel has room.
    PeerEvent event{PeerEvent::UnableConnectToPeer{key}};
    const auto sent = network_tx_.try_send(std::move(event));
    if (!sent && sent.error().kind == tarvel_async::SendError::Kind::Gone) {
      log_send_failure(key, NetworkError::closed("can't send network event"));
    } else if (!sent) {
      spawner_->spawn([handler = *this, key]() { return report_unreachable(handler, key); });
    }
  }
}

void NetworkHandler::create_new_connection(const tarvel_crypto::PublicKey& key, tarvel::SignedMessage message) const {
  auto operation = connect(key, handshake_params_);
  if (!operation) {
    log_send_failure(key, operation.error());
    return;
  }
  auto outbox = pool_.begin_dial(key);
  if (!outbox) {
    // A connect started meanwhile: the message waits for it.
    pool_.send_message(key, std::move(message));
    return;
  }
  // Our own `Connect` goes with the handshake already.
  if (message != handshake_params_.our_connect_message) pool_.send_message(key, std::move(message));
  spawner_->spawn([handler = *this, key, operation = std::move(*operation)]() {
    return run_dial(handler, key, operation);
  });
}

bool NetworkHandler::can_create_connections() const {
  return pool_.read()->count_outgoing() < network_config_.max_outgoing_connections;
}

asio::awaitable<Result> NetworkHandler::send_unable_connect_event(tarvel_crypto::PublicKey key) const {
  PeerEvent event{PeerEvent::UnableConnectToPeer{key}};
  auto sent = co_await network_tx_.send_message(std::move(event));
  if (!sent) co_return std::unexpected(NetworkError::closed("can't send network event"));
  co_return Result{};
}

}  // namespace tarvel_node
