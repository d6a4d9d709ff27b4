#pragma once
// The network part's working state, `NetworkHandler`, and what it does: the
// listener and its incoming connection tasks, the request loop, which
// queues each message for its peer, the connect routine with its retries
// (one per peer at a time), and the run of an established connection.
//
// A handler is a cheap value: copies (one for the listener, one per connect
// task) share the connection pool, the connect list, the events channel,
// the incoming handshakes in progress and the log of refused connections.
// Every task it starts runs on
// a worker loop of the node's task runtime, and each socket lives on the
// loop of its task. Log lines go to "tarvel_node::events::network".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarvel/messages.h"
#include "tarvel_async/loop.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_crypto/x25519.h"
#include "tarvel_node/node/channel.h"
#include "tarvel_node/config.h"
#include "tarvel_node/events.h"
#include "tarvel_node/messages.h"
#include "tarvel_node/transport/network/pool.h"
#include "tarvel_node/transport/noise/error.h"
#include "tarvel_node/transport/noise/handshake.h"
#include "tarvel_node/shared_connect_list.h"
#include "tarvel_node/node/task_runtime.h"

namespace tarvel_node {

class PendingHandshakes;
class RefusalLog;

// Incoming handshakes in progress are bounded apart from the registered
// connections: at most this many in all, and at most
// `HANDSHAKES_PER_ADDRESS` from one IP address; a newer one closes an
// older one when it needs room (see the listener).
inline constexpr std::size_t HANDSHAKE_ALLOWANCE = 32;
inline constexpr std::size_t HANDSHAKES_PER_ADDRESS = 4;

// How the listener waits after a passing accept error: 100 ms, doubling
// while errors repeat, at most 1 s; a successful accept starts again.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_FIRST_PAUSE{100};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_MAX_PAUSE{1000};

// Whether an accept error passes (a pause and another accept) rather than
// ending the listener: exhausted descriptors or memory, a connection aborted
// before it was taken, an interrupted call, and the network errors that
// accept(2) says to retry for TCP.
bool is_passing_accept_error(const boost::system::error_code& error);

// Where the listener takes its connections from: the bound TCP acceptor, or
// a wrapper of it in tests.
class ConnectionAcceptor {
 public:
  virtual ~ConnectionAcceptor() = default;
  // Accepts the next connection into a socket on `loop`.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, boost::asio::ip::tcp::socket>> accept(
      const tarvel_async::Executor& loop) = 0;
};

// The retry policy of one sequence of connect attempts.
struct ErrorAction {
  // The base of the wait between attempts.
  std::chrono::milliseconds timeout{0};
  std::uint64_t max_retries = 0;
  // "Connecting to {key hex} (remote address = {address})".
  std::string description;

  // After failed attempt number `attempt` (from 1) with `error`: logs the
  // trace line "{description} failed [Attempt: {attempt}/{max_retries}]:
  // {error}" and gives the wait before the next attempt, timeout × r with r
  // uniform in [0.5, 1) in whole nanoseconds, while `attempt` is below
  // `max_retries`; none when the sequence gives up.
  std::optional<std::chrono::nanoseconds> handle(std::size_t attempt, const std::string& error) const;
};

// Sets the outgoing socket options: TCP no-delay as configured; keep-alive
// on with the idle time in whole seconds when `tcp_keep_alive` is set, off
// otherwise. The first option refused ends with its error.
std::expected<void, NetworkError> configure_socket(boost::asio::ip::tcp::socket& socket,
                                                   const NetworkConfiguration& network);

class NetworkHandler {
 public:
  using Result = std::expected<void, NetworkError>;

  NetworkHandler(tarvel_async::SocketAddress listen_address, SharedConnectionPool pool,
                 NetworkConfiguration network_config, Sender<PeerEvent> network_tx, HandshakeParams handshake_params,
                 SharedConnectList connect_list, TaskSpawner& spawner);

  // Binds the listen address and serves incoming connections until
  // accepting fails for good: the bind error ("cannot bind {address}:
  // {error}") or an accept error that does not pass.
  static boost::asio::awaitable<Result> listener(NetworkHandler handler);
  // The listener's loop over a bound acceptor.
  static boost::asio::awaitable<Result> accept_connections(NetworkHandler handler, ConnectionAcceptor& acceptor);

  // Hands each request to `handle_send_message` until the channel ends.
  static boost::asio::awaitable<void> handle_requests(NetworkHandler handler, Receiver<PeerRequest> requests);
  // Queues the message for a peer that is connected or being connected;
  // else starts a connect when the outgoing limit allows, and otherwise
  // reports the peer unreachable. Never waits.
  void handle_send_message(const tarvel_crypto::PublicKey& key, tarvel::SignedMessage message) const;
  // Starts the one connect to the peer, queueing the message for it unless
  // it is our own `Connect`.
  void create_new_connection(const tarvel_crypto::PublicKey& key, tarvel::SignedMessage message) const;
  // Whether the registered outgoing connections are below the limit.
  bool can_create_connections() const;
  // Sends `UnableConnectToPeer`, waiting for room; "can't send network
  // event" when the channel is closed.
  boost::asio::awaitable<Result> send_unable_connect_event(tarvel_crypto::PublicKey key) const;

  // The connect routine to `key`: an error at once when the key is not in
  // the connect list, else the operation that connects with retries,
  // handshakes, registers the connection and starts it on a worker loop.
  std::expected<std::function<boost::asio::awaitable<Result>()>, NetworkError> connect(
      const tarvel_crypto::PublicKey& key, const HandshakeParams& params) const;

  // Checks the first message of a peer: a signed `Connect` whose author's
  // X25519 form is the peer's static key.
  static std::expected<Verified<Connect>, NetworkError> parse_connect_msg(
      ByteSpan raw, const tarvel_crypto::x25519::PublicKey& peer_static_key);

  // Runs a connection the pool took until it ends: `PeerConnected` (not for
  // a superseded one), then the reading and writing halves until the first
  // of them ends; then its own pool entry goes, with `PeerDisconnected`. An
  // error only when `PeerConnected` cannot be sent.
  static boost::asio::awaitable<Result> handle_connection(PeerConnection connection, Verified<Connect> connect,
                                                          SharedConnectionPool pool, Sender<PeerEvent> network_tx);
  static boost::asio::awaitable<Result> send_peer_connected_event(ConnectedPeerAddr address,
                                                                  Verified<Connect> connect,
                                                                  const Sender<PeerEvent>& network_tx);
  static boost::asio::awaitable<void> process_messages(SharedConnectionPool pool, PeerConnection connection,
                                                       Sender<PeerEvent> network_tx);

  const SharedConnectionPool& pool() const& { return pool_; }
  const SharedConnectionPool& pool() const&& = delete;
  // Incoming handshakes accepted and not yet registered, failed or closed.
  std::size_t incoming_handshakes() const;

 private:
  // The task of one accepted connection: `handle_incoming`, its error
  // logged as a warning.
  static boost::asio::awaitable<void> run_incoming(NetworkHandler handler,
                                                   std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                                   tarvel_async::SocketAddress address,
                                                   std::shared_ptr<void> handshake_slot,
                                                   std::shared_ptr<std::atomic<bool>> evicted);
  // Runs one accepted connection: handshake, checks, registration, then the
  // connection itself.
  static boost::asio::awaitable<Result> handle_incoming(NetworkHandler handler,
                                                        std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                                        tarvel_async::SocketAddress address,
                                                        std::shared_ptr<void> handshake_slot);

  tarvel_async::SocketAddress listen_address_;
  SharedConnectionPool pool_;
  NetworkConfiguration network_config_;
  Sender<PeerEvent> network_tx_;
  HandshakeParams handshake_params_;
  SharedConnectList connect_list_;
  // The node's task runtime; it outlives the network part and its tasks.
  TaskSpawner* spawner_;
  std::shared_ptr<PendingHandshakes> pending_;
  std::shared_ptr<RefusalLog> refusals_;
};

}  // namespace tarvel_node
