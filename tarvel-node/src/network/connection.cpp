// An established connection: announced to the node, then a reading half and
// a writing half on one socket until the first of them ends.
//
// Both halves run on the connection's loop; Asio allows one read and one
// write in flight on a socket, and each half owns its own cipher state (the
// codec is split), so they share nothing but the socket. The first half to
// end cancels the other: a cancelled half does nothing more, in particular
// the reading half then neither removes the pool entry nor reports the peer
// gone.

// g++ 12 reports a false mismatched delete on the coroutine frames that the
// awaitable operators allocate in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "network_log.h"
#include "tarvel_node/network/handler.h"

namespace tarvel_node {

namespace asio = boost::asio;
using asio::ip::tcp;
using Result = NetworkHandler::Result;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// How much one read asks the socket for.
constexpr std::size_t READ_CHUNK = 65536;

// Turns each decoded message into `MessageReceived` until the peer closes
// the stream, a read or a frame fails, or the events channel is closed; then
// removes the connection's own pool entry and, when it did, reports the peer
// gone.
asio::awaitable<Result> read_half(tcp::socket& socket, MessagesDecoder decoder, SharedConnectionPool pool,
                                  tarvel_crypto::PublicKey key, std::uint64_t id, const Sender<PeerEvent>& network_tx) {
  FrameBuffer buffer(decoder.max_buffered_len());
  Result result;
  for (;;) {
    auto next = decoder.decode(buffer);
    if (!next) {
      result = std::unexpected(next.error());
      break;
    }
    if (*next) {
      PeerEvent event{PeerEvent::MessageReceived{std::move(**next)}};
      auto sent = co_await network_tx.send_message(std::move(event));
      if (!sent) {
        result = std::unexpected(NetworkError::closed(sent.error().message()));
        break;
      }
      continue;
    }
    auto room = buffer.prepare(READ_CHUNK);
    auto [error, read] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), as_result);
    // Cancelled: the writing half ended first and this half is dropped.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return result;
    buffer.commit(read);
    if (error == asio::error::eof) {
      if (buffer.size() > 0) {
        result = std::unexpected(
            NetworkError::io(fmt::format("the stream ended inside a frame, {} bytes short of it", buffer.size())));
      }
      break;
    }
    if (error) {
      result = std::unexpected(NetworkError::io(error.message()));
      break;
    }
  }
  if (pool.write()->remove(key, id)) {
    // The node may be gone already; nothing more to do then.
    PeerEvent event{PeerEvent::PeerDisconnected{key}};
    co_await network_tx.send_message(std::move(event));
  }
  co_return result;
}

// Writes the queued messages in order, as many as are waiting in one write,
// until the queue's last sender is gone or a write fails.
asio::awaitable<Result> write_half(tcp::socket& socket, MessagesEncoder encoder, Receiver<tarvel::SignedMessage>& queue) {
  Bytes out;
  for (;;) {
    auto first = co_await queue.receive();
    if (!first) co_return Result{};
    out.clear();
    if (auto encoded = encoder.encode(*first, out); !encoded) co_return std::unexpected(encoded.error());
    std::optional<tarvel::SignedMessage> more;
    while (queue.try_receive(more) == tarvel_api::internal::Channel<tarvel::SignedMessage>::Poll::Item) {
      if (auto encoded = encoder.encode(*more, out); !encoded) co_return std::unexpected(encoded.error());
      more.reset();
    }
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(out), as_result);
    if (error) co_return std::unexpected(NetworkError::io(error.message()));
  }
}

}  // namespace

asio::awaitable<Result> NetworkHandler::handle_connection(PeerConnection connection, Verified<Connect> connect,
                                                          SharedConnectionPool pool, Sender<PeerEvent> network_tx) {
  network_log()->trace("Established connection with peer {}", debug_string(connection.address));
  auto announced = co_await send_peer_connected_event(connection.address, std::move(connect), network_tx);
  if (!announced) co_return announced;  // the stream closes with the connection
  co_await process_messages(std::move(pool), std::move(connection), std::move(network_tx));
  co_return Result{};
}

asio::awaitable<Result> NetworkHandler::send_peer_connected_event(ConnectedPeerAddr address,
                                                                  Verified<Connect> connect,
                                                                  const Sender<PeerEvent>& network_tx) {
  // Events are built before the co_await: g++ 12 destroys temporaries
  // inside a co_await expression twice.
  PeerEvent event{PeerEvent::PeerConnected{std::move(address), std::move(connect)}};
  auto sent = co_await network_tx.send_message(std::move(event));
  if (!sent) co_return std::unexpected(NetworkError::closed("Cannot send `PeerConnected` notification"));
  co_return Result{};
}

asio::awaitable<void> NetworkHandler::process_messages(SharedConnectionPool pool, PeerConnection connection,
                                                       Sender<PeerEvent> network_tx) {
  using namespace asio::experimental::awaitable_operators;
  auto [encoder, decoder] = std::move(connection.socket.codec).split();
  tcp::socket& socket = connection.socket.socket;
  auto ended = co_await (read_half(socket, std::move(decoder), pool, connection.key, connection.id, network_tx) ||
                         write_half(socket, std::move(encoder), connection.receiver));
  const Result& result = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
  if (!result) {
    // No error here carries a cause of its own: it is its own root cause.
    network_log()->info("Connection with peer {} terminated: {} (root cause: {})", connection.key,
                        result.error().message(), result.error().message());
  }
}

}  // namespace tarvel_node
