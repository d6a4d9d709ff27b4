// The connect routine: opening a connection to a listed peer on demand,
// retrying the TCP connect, then the handshake as initiator, the checks and
// the registration; the connection itself then runs as a task of its own on
// the loop of its socket.

// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "network_log.h"
#include "tarvel_base/quoted.h"
#include "tarvel_node/transport/network/handler.h"
#include "socket_address.h"
#include "tarvel_async/as_result.h"

namespace tarvel_node {

namespace asio = boost::asio;
using asio::ip::tcp;
using Result = NetworkHandler::Result;

namespace {

using tarvel_async::as_result;

// r uniform in [0.5, 1) from the CSPRNG: 53 random bits as the fraction.
long double retry_factor() {
  std::uint64_t bits = 0;
  randombytes_buf(&bits, sizeof bits);
  return 0.5L + static_cast<long double>(bits >> 11) * 0x1p-54L;
}

// What the connect operation keeps for its whole run.
struct ConnectState {
  tarvel_crypto::PublicKey key;
  std::string address;
  ErrorAction action;
  HandshakeParams params;
  SharedConnectionPool pool;
  Sender<PeerEvent> network_tx;
  NetworkConfiguration network;
};

// One attempt: every address the text resolves to, in turn, until one
// accepts; else the last error.
asio::awaitable<std::expected<tcp::socket, std::string>> connect_once(const std::string& address) {
  auto executor = co_await asio::this_coro::executor;
  auto split = split_host_port(address);
  if (!split) co_return std::unexpected(split.error());
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(split->first, split->second, as_result);
  if (resolve_error) co_return std::unexpected(resolve_error.message());
  std::string last_error = "no address to connect to";
  for (const auto& entry : endpoints) {
    tcp::socket socket(executor);
    auto [error] = co_await socket.async_connect(entry.endpoint(), as_result);
    if (!error) co_return std::move(socket);
    last_error = error.message();
  }
  co_return std::unexpected(last_error);
}

asio::awaitable<void> run_outgoing(PeerConnection connection, Verified<Connect> connect, SharedConnectionPool pool,
                                   Sender<PeerEvent> network_tx) {
  co_await NetworkHandler::handle_connection(std::move(connection), std::move(connect), std::move(pool),
                                             std::move(network_tx));
}

asio::awaitable<Result> run_connect(ConnectState state) {
  // 1. The TCP connect, with retries. A connection the peer made to us
  // meanwhile ends the sequence: one connection per pair is enough.
  std::optional<tcp::socket> socket;
  for (std::size_t attempt = 1;; ++attempt) {
    if (state.pool.read()->contains(state.key)) co_return Result{};
    auto connected = co_await connect_once(state.address);
    if (connected) {
      socket.emplace(std::move(*connected));
      break;
    }
    auto wait = state.action.handle(attempt, connected.error());
    if (!wait) co_return std::unexpected(NetworkError::io(connected.error()));
    co_await tarvel_async::sleep_for(*wait);
  }

  // 2. and 3. The peer's address, the socket options.
  boost::system::error_code error;
  auto remote = socket->remote_endpoint(error);
  if (error) co_return std::unexpected(NetworkError::io(fmt::format("Couldn't take peer addr from socket: {}", error.message())));
  if (auto configured = configure_socket(*socket, state.network); !configured) co_return configured;

  // 4. The handshake.
  auto outcome =
      co_await NoiseHandshake::run_initiator(NoiseHandshake::initiator(state.params), *socket, state.network);
  if (!outcome) co_return std::unexpected(outcome.error());

  // 5. The outgoing limit, again: it may have been reached meanwhile.
  const std::size_t outgoing = state.pool.read()->count_outgoing();
  if (outgoing >= state.network.max_outgoing_connections) {
    network_log()->info("Ignoring outgoing connection to {} because the connection limit ({}) is reached",
                        tarvel_crypto::debug_string(state.key), state.network.max_outgoing_connections);
    co_return Result{};
  }

  // 6. to 8. The peer's `Connect`, the registration, the connection's task.
  auto connect = NetworkHandler::parse_connect_msg(outcome->peer_connect, outcome->remote_static_key);
  if (!connect) co_return std::unexpected(connect.error());
  auto loop = socket->get_executor();
  auto connection = state.pool.create_connection(
      state.key, ConnectedPeerAddr{ConnectedPeerAddr::Out{state.address, to_socket_address(remote)}},
      FramedStream{std::move(*socket), std::move(outcome->codec)}, connect->inner());
  if (connection) {
    // Not awaited; an outgoing connection's end is not logged, not even a
    // failed announcement.
    auto shared = std::make_shared<PeerConnection>(std::move(*connection));
    tarvel_async::spawn_on(loop, [shared, connect = std::move(*connect), pool = state.pool,
                                network_tx = state.network_tx]() mutable {
      return run_outgoing(std::move(*shared), std::move(connect), std::move(pool), std::move(network_tx));
    });
  }
  co_return Result{};
}

}  // namespace

std::optional<std::chrono::nanoseconds> ErrorAction::handle(std::size_t attempt, const std::string& error) const {
  network_log()->trace("{} failed [Attempt: {}/{}]: {}", description, attempt, max_retries, error);
  if (attempt >= max_retries) return std::nullopt;
  const long double nanos = static_cast<long double>(timeout.count()) * 1e6L * retry_factor();
  constexpr auto longest = std::chrono::nanoseconds::max().count();
  if (nanos >= static_cast<long double>(longest)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanos));
}

std::expected<void, NetworkError> configure_socket(tcp::socket& socket, const NetworkConfiguration& network) {
  using KeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  boost::system::error_code error;
  socket.set_option(tcp::no_delay(network.tcp_nodelay), error);
  if (!error) socket.set_option(asio::socket_base::keep_alive(network.tcp_keep_alive.has_value()), error);
  if (!error && network.tcp_keep_alive) {
    const auto seconds = std::min<std::uint64_t>(*network.tcp_keep_alive / 1000, std::numeric_limits<int>::max());
    socket.set_option(KeepIdle(static_cast<int>(seconds)), error);
  }
  if (error) return std::unexpected(NetworkError::io(error.message()));
  return {};
}

std::expected<std::function<asio::awaitable<Result>()>, NetworkError> NetworkHandler::connect(
    const tarvel_crypto::PublicKey& key, const HandshakeParams& params) const {
  auto address = connect_list_.find_address_by_key(key);
  if (!address) {
    return std::unexpected(
        NetworkError::rejected(fmt::format("Trying to connect to peer {} not from connect list", key)));
  }
  HandshakeParams own = params;
  own.remote_key = tarvel_crypto::x25519::into_x25519_public_key(key);
  ErrorAction action{std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min<std::uint64_t>(
                         network_config_.tcp_connect_retry_timeout,
                         std::numeric_limits<std::chrono::milliseconds::rep>::max()))),
                     network_config_.tcp_connect_max_retries,
                     fmt::format("Connecting to {} (remote address = {})", key, tarvel::escaped(*address))};
  auto state = std::make_shared<ConnectState>(
      ConnectState{key, *address, std::move(action), std::move(own), pool_, network_tx_, network_config_});
  return [state]() { return run_connect(*state); };
}

}  // namespace tarvel_node
