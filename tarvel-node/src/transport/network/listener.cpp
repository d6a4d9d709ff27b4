// The listener: accepting peers up to the incoming limit, and the task of
// each accepted connection (responder handshake, checks, registration, then
// the connection itself).
//
// The incoming limit counts registered incoming connections, which only
// listed peers get. Handshakes in progress hold a socket and a task each and
// are bounded apart, by the pending-handshake allowance (see
// pending_handshakes.h): anyone who reaches the port can open them, and
// they must neither exhaust the node's descriptors nor keep a listed peer
// out. A task leaves the allowance only after it registered.
//
// Refusals (the limit reached, a handshake closed for a newer one, a peer
// or key that is not listed) are logged through one rate-bounded log.
//
// Accept errors that pass (descriptors or memory exhausted, a connection
// aborted before it was taken, transient network errors) are logged and
// retried after a pause; only other errors end the listener.

// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "network_log.h"
#include "tarvel_node/transport/network/pending_handshakes.h"
#include "tarvel_node/transport/network/refusal_log.h"
#include "socket_address.h"
#include "tarvel_node/transport/network/handler.h"
#include "tarvel_async/as_result.h"

namespace tarvel_node {

namespace asio = boost::asio;
using asio::ip::tcp;
using Result = NetworkHandler::Result;

namespace {

using tarvel_async::as_result;

class TcpConnectionAcceptor final : public ConnectionAcceptor {
 public:
  explicit TcpConnectionAcceptor(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> accept(
      const tarvel_async::Executor& loop) override {
    auto [error, socket] = co_await acceptor_.async_accept(loop, as_result);
    co_return std::pair{error, std::move(socket)};
  }

 private:
  tcp::acceptor acceptor_;
};

std::string bind_error(const tarvel_async::SocketAddress& address, const std::string& error) {
  return fmt::format("cannot bind {}: {}", address.to_string(), error);
}

std::expected<tcp::acceptor, NetworkError> bind(const tarvel_async::Executor& loop,
                                                const tarvel_async::SocketAddress& address) {
  auto endpoint = to_endpoint(address);
  if (!endpoint) return std::unexpected(NetworkError::io(bind_error(address, endpoint.error()), EINVAL));
  tcp::acceptor acceptor(loop);
  boost::system::error_code error;
  acceptor.open(endpoint->protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(*endpoint, error);
  if (!error) acceptor.listen(tcp::acceptor::max_listen_connections, error);
  if (error) return std::unexpected(NetworkError::io(bind_error(address, error.message()), error.value()));
  return acceptor;
}

}  // namespace

bool is_passing_accept_error(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

asio::awaitable<Result> NetworkHandler::listener(NetworkHandler handler) {
  auto acceptor = bind(co_await asio::this_coro::executor, handler.listen_address_);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  TcpConnectionAcceptor source(std::move(*acceptor));
  co_return co_await accept_connections(std::move(handler), source);
}

asio::awaitable<Result> NetworkHandler::accept_connections(NetworkHandler handler, ConnectionAcceptor& acceptor) {
  std::chrono::milliseconds pause = ACCEPT_RETRY_FIRST_PAUSE;
  for (;;) {
    auto loop = handler.spawner_->next_loop();
    auto [error, socket] = co_await acceptor.accept(loop);
    if (error) {
      if (!is_passing_accept_error(error)) co_return std::unexpected(NetworkError::io(error.message(), error.value()));
      network_log()->warn("Accepting an incoming peer connection failed: {}; trying again in {} ms", error.message(),
                          pause.count());
      co_await tarvel_async::sleep_for(pause);
      pause = std::min(pause * 2, ACCEPT_RETRY_MAX_PAUSE);
      continue;
    }
    pause = ACCEPT_RETRY_FIRST_PAUSE;

    boost::system::error_code address_error;
    auto remote = socket.remote_endpoint(address_error);
    if (address_error) {
      network_log()->warn("Peer address resolution failed: {}", address_error.message());
      continue;
    }
    auto address = to_socket_address(remote);
    if (handler.pool_.read()->count_incoming() >= handler.network_config_.max_incoming_connections) {
      handler.refusals_->refused(loop, fmt::format("Rejected incoming connection with peer={}, connections limit reached.",
                                                   address.to_string()));
      continue;
    }
    // The task owns the socket; eviction closes it on the task's loop, which
    // ends the handshake there.
    auto shared_socket = std::make_shared<tcp::socket>(std::move(socket));
    auto evicted = std::make_shared<std::atomic<bool>>(false);
    auto evict = [loop, weak = std::weak_ptr<tcp::socket>(shared_socket), evicted] {
      evicted->store(true);
      asio::post(loop, [weak] {
        boost::system::error_code ignored;
        if (auto socket = weak.lock()) socket->close(ignored);
      });
    };
    std::size_t closed = 0;
    auto slot = handler.pending_->admit(address.ip, std::move(evict), closed);
    for (std::size_t i = 0; i < closed; ++i) {
      handler.refusals_->refused(loop, fmt::format("Closed an incoming handshake in progress to admit peer={}: too "
                                                   "many handshakes in progress",
                                                   address.to_string()));
    }
    // The task gets the only copies: the slot must go with the task's own
    // frame, not with this function object.
    tarvel_async::spawn_on(loop, [handler, shared_socket, address, slot = std::move(slot), evicted]() mutable {
      return run_incoming(std::move(handler), std::move(shared_socket), std::move(address), std::move(slot),
                          std::move(evicted));
    });
  }
}

asio::awaitable<void> NetworkHandler::run_incoming(NetworkHandler handler, std::shared_ptr<tcp::socket> socket,
                                                    tarvel_async::SocketAddress address,
                                                    std::shared_ptr<void> handshake_slot,
                                                    std::shared_ptr<std::atomic<bool>> evicted) {
  auto loop = co_await tarvel_async::current_loop();
  auto refusals = handler.refusals_;
  auto result = co_await handle_incoming(std::move(handler), std::move(socket), std::move(address),
                                         std::move(handshake_slot));
  if (result) co_return;
  // An evicted handshake was counted when it was closed.
  if (evicted->load()) co_return;
  if (result.error().kind == NetworkError::Kind::Rejected) {
    refusals->refused(loop, result.error().message());
  } else {
    network_log()->warn("{}", result.error().message());
  }
}

asio::awaitable<Result> NetworkHandler::handle_incoming(NetworkHandler handler, std::shared_ptr<tcp::socket> shared,
                                                        tarvel_async::SocketAddress address,
                                                        std::shared_ptr<void> handshake_slot) {
  tcp::socket& socket = *shared;
  auto outcome = co_await NoiseHandshake::run_responder(NoiseHandshake::responder(handler.handshake_params_), socket,
                                                        handler.network_config_);
  if (!outcome) co_return std::unexpected(outcome.error());
  auto connect = parse_connect_msg(outcome->peer_connect, outcome->remote_static_key);
  if (!connect) co_return std::unexpected(connect.error());
  const auto& author = connect->author();
  if (!handler.connect_list_.is_peer_allowed(author)) {
    co_return std::unexpected(NetworkError::rejected(fmt::format(
        "Rejecting incoming connection with peer={} public_key={}, the peer is not in the connect list",
        address.to_string(), author)));
  }
  auto connection = handler.pool_.create_connection(author, ConnectedPeerAddr{ConnectedPeerAddr::In{address}},
                                                    FramedStream{std::move(socket), std::move(outcome->codec)},
                                                    connect->inner());
  handshake_slot.reset();  // registered (or ignored): counted by the pool now
  if (!connection) co_return Result{};
  co_return co_await handle_connection(std::move(*connection), std::move(*connect), handler.pool_,
                                       handler.network_tx_);
}

}  // namespace tarvel_node
