// An established connection: announced to the node, then a reading half and
// a writing half on one socket until the first of them ends; then its pool
// entry goes (if still its own) and the node hears the peer is gone.
//
// A connection the peer closes cleanly while a connection the other way may
// be on its way in (it goes the losing way) waits a moment for that one
// before the peer counts as gone.
//
// Both halves run on the connection's loop; Asio allows one read and one
// write in flight on a socket, and each half owns its own cipher state (the
// codec is split), so they share nothing but the socket. The writing half
// takes batches from the peer's queue and must finish each within the write
// timeout. When a newer connection takes the queue over, this one stops
// writing, half-closes, and keeps reading what the peer had sent on it
// until the peer closes its side too or the linger time passes: both ends
// let go of the same connection, so nothing in flight on it is lost.

// g++ 12 reports a false mismatched delete on the coroutine frames that the
// awaitable operators allocate in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cerrno>
#include <utility>
#include <vector>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "network_log.h"
#include "tarvel_node/transport/network/handler.h"
#include "tarvel_async/as_result.h"

namespace tarvel_node {

namespace asio = boost::asio;
using asio::ip::tcp;
using Result = NetworkHandler::Result;

namespace {

using tarvel_async::as_result;
// How much one read asks the socket for.
constexpr std::size_t READ_CHUNK = 65536;
// Payload bytes one write takes from the queue, beyond its first message:
// enough to batch small messages, small enough to keep the write timeout a
// fair bound.
constexpr std::size_t WRITE_BATCH_BYTES = 256 * 1024;

// Turns each decoded message into `MessageReceived` until the peer closes
// the stream, a read or a frame fails, or the events channel is closed.
asio::awaitable<Result> read_half(tcp::socket& socket, MessagesDecoder decoder, const Sender<PeerEvent>& network_tx) {
  FrameBuffer buffer(decoder.max_buffered_len());
  for (;;) {
    auto next = decoder.decode(buffer);
    if (!next) co_return std::unexpected(next.error());
    if (*next) {
      PeerEvent event{PeerEvent::MessageReceived{std::move(**next)}};
      auto sent = co_await network_tx.send_message(std::move(event));
      if (!sent) co_return std::unexpected(NetworkError::closed(sent.error().message()));
      continue;
    }
    auto room = buffer.prepare(READ_CHUNK);
    auto [error, read] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), as_result);
    buffer.commit(read);
    if (error == asio::error::eof) {
      if (buffer.size() > 0) {
        co_return std::unexpected(
            NetworkError::io(fmt::format("the stream ended inside a frame, {} bytes short of it", buffer.size())));
      }
      co_return Result{};
    }
    if (error) co_return std::unexpected(NetworkError::io(error.message()));
  }
}

// What the two halves of one connection share, on its loop: the writer's
// wake-up event (the queue signals it too) and whether the peer has closed
// its side.
struct Halves {
  tarvel_async::LoopEvent wake;
  bool peer_closed = false;
};

asio::awaitable<void> until_peer_closed(Halves& halves) {
  while (!halves.peer_closed) co_await halves.wake.wait();
}

// The reading half; when the peer closes its side cleanly, it tells the
// writer, which ends once the batch it has in hand is written (within the
// write timeout), so that no message taken from the queue is lost.
asio::awaitable<Result> read_until_closed(tcp::socket& socket, MessagesDecoder decoder,
                                          const Sender<PeerEvent>& network_tx, Halves& halves,
                                          std::chrono::milliseconds write_timeout) {
  auto result = co_await read_half(socket, std::move(decoder), network_tx);
  if (!result) co_return result;
  halves.peer_closed = true;
  halves.wake.notify();
  co_await tarvel_async::sleep_for(write_timeout * 2);
  co_return result;
}

// Writes the peer's queue in batches, consensus traffic first, until a
// write fails or times out, the peer closes its side, the queue is taken
// over (then it half-closes and reads on until the peer closes its side
// too, at most for the linger time), or the queue ends the connection
// because the peer does not keep up.
asio::awaitable<Result> write_half(tcp::socket& socket, MessagesEncoder encoder, const PeerConnection& connection,
                                   Halves& halves) {
  using namespace asio::experimental::awaitable_operators;
  PeerOutbox& outbox = *connection.outbox;
  const PeerQueueLimits& limits = outbox.limits();
  outbox.listen(connection.id, halves.wake);
  asio::steady_timer deadline(socket.get_executor());
  std::vector<tarvel::SignedMessage> batch;
  Bytes out;
  for (;;) {
    if (halves.peer_closed) co_return Result{};
    batch.clear();
    const auto took = outbox.take(connection.id, WRITE_BATCH_BYTES, batch);
    if (took == PeerOutbox::Take::Empty) {
      co_await halves.wake.wait();
      continue;
    }
    if (took == PeerOutbox::Take::Replaced) {
      network_log()->debug("Connection with peer {} ({}) handed over", connection.key,
                           debug_string(connection.address));
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_await (until_peer_closed(halves) || tarvel_async::sleep_for(limits.linger));
      co_return Result{};
    }
    if (took == PeerOutbox::Take::Aborted) {
      co_return std::unexpected(NetworkError::io(
          fmt::format("the peer's queue stayed full for {} ms", limits.write_timeout.count()), ETIMEDOUT));
    }
    out.clear();
    for (const auto& message : batch) {
      if (auto encoded = encoder.encode(message, out); !encoded) co_return std::unexpected(encoded.error());
    }
    deadline.expires_after(limits.write_timeout);
    auto written = co_await (asio::async_write(socket, asio::buffer(out), as_result) || deadline.async_wait(as_result));
    if (written.index() == 1) {
      co_return std::unexpected(NetworkError::io(
          fmt::format("a write to the peer took longer than {} ms", limits.write_timeout.count()), ETIMEDOUT));
    }
    auto [error, count] = std::get<0>(written);
    if (error) co_return std::unexpected(NetworkError::io(error.message()));
  }
}

// Whether the peer may have closed this connection for another one being
// made: it goes the way that loses when a connection the other way meets
// it (the one the larger key initiates wins).
bool may_be_handed_over(const SharedConnectionPool& pool, const PeerConnection& connection) {
  const auto& our_key = pool.read()->our_key();
  if (connection.key == our_key) return false;
  const bool prefer_outgoing = connection.key < our_key;
  return connection.address.is_incoming() == prefer_outgoing;
}

// Waits until another connection takes the queue over, or `grace` passes.
asio::awaitable<void> await_successor(const PeerConnection& connection, std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  tarvel_async::LoopEvent wake(co_await tarvel_async::current_loop());
  connection.outbox->listen(connection.id, wake);
  auto replaced = [](const PeerConnection& connection, tarvel_async::LoopEvent wake) -> asio::awaitable<void> {
    while (connection.outbox->is_attached(connection.id)) co_await wake.wait();
  };
  co_await (replaced(connection, wake) || tarvel_async::sleep_for(grace));
}

// Removes the connection's own entry; when it did, reports the peer gone
// (the node may be gone already: nothing more to do then).
asio::awaitable<void> unregister(const SharedConnectionPool& pool, const PeerConnection& connection,
                                 const Sender<PeerEvent>& network_tx, bool announced) {
  if (!pool.write()->remove(connection.key, connection.id) || !announced) co_return;
  PeerEvent event{PeerEvent::PeerDisconnected{connection.key}};
  co_await network_tx.send_message(std::move(event));
}

}  // namespace

asio::awaitable<Result> NetworkHandler::handle_connection(PeerConnection connection, Verified<Connect> connect,
                                                          SharedConnectionPool pool, Sender<PeerEvent> network_tx) {
  if (!connection.superseded) {
    network_log()->trace("Established connection with peer {}", debug_string(connection.address));
    auto announced = co_await send_peer_connected_event(connection.address, std::move(connect), network_tx);
    if (!announced) {
      co_await unregister(pool, connection, network_tx, false);
      co_return announced;  // the stream closes with the connection
    }
  }
  co_await process_messages(std::move(pool), std::move(connection), std::move(network_tx));
  co_return Result{};
}

asio::awaitable<Result> NetworkHandler::send_peer_connected_event(ConnectedPeerAddr address,
                                                                  Verified<Connect> connect,
                                                                  const Sender<PeerEvent>& network_tx) {
  // Events are built before the co_await (ARCHITECTURE.md, "Awaited
  // temporaries").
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
  const auto write_timeout = connection.outbox->limits().write_timeout;
  // Named before it goes into the braces (ARCHITECTURE.md, "Awaited
  // temporaries").
  tarvel_async::LoopEvent wake(co_await tarvel_async::current_loop());
  Halves halves{wake};
  auto ended = co_await (read_until_closed(socket, std::move(decoder), network_tx, halves, write_timeout) ||
                         write_half(socket, std::move(encoder), connection, halves));
  const Result& result = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
  if (!result) {
    // No error here carries a cause of its own: it is its own root cause.
    network_log()->info("Connection with peer {} terminated: {} (root cause: {})", connection.key,
                        result.error().message(), result.error().message());
  } else if (halves.peer_closed && !connection.superseded && may_be_handed_over(pool, connection)) {
    // Closed cleanly by the peer: perhaps for the connection that wins,
    // whose handshake ends here a moment later. Its registration takes the
    // queue over, and then this one was replaced, not lost.
    co_await await_successor(connection, connection.outbox->limits().handover_grace);
  }
  co_await unregister(pool, connection, network_tx, !connection.superseded);
}

}  // namespace tarvel_node
