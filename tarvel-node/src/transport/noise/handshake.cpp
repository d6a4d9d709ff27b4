/*
 * Runs a Noise XK handshake over a TCP socket and yields a codec for the encrypted stream, the
 * peer's `Connect` bytes and its static key. The initiator sends an empty payload, the responder
 * answers with its `Connect`, and the initiator sends its own. Each message passes through
 * `NoiseWrapper` and travels in a frame with a two-byte length. `finalize` then accepts only a
 * peer from the connect list, and a deadline covers the whole exchange.
 */
#include "tarvel_node/transport/noise/handshake.h"

#include <array>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tarvel_base/panic.h"
#include "tarvel_node/transport/noise/sodium.h"
#include "tarvel_async/as_result.h"

namespace tarvel_node {

namespace asio = boost::asio;
namespace x25519 = tarvel_crypto::x25519;
using asio::ip::tcp;

namespace {

constexpr std::size_t MIN_HANDSHAKE_MESSAGE_LEN = 32;
using tarvel_async::as_result;

using Outcome = std::expected<HandshakeOutcome, NetworkError>;

}  // namespace

// --- HandshakeParams --------------------------------------------------------

HandshakeParams HandshakeParams::create(const tarvel_crypto::KeyPair& keys,
                                        std::shared_ptr<const ConnectListView> connect_list,
                                        tarvel::SignedMessage our_connect_message, MessageLimit max_message_len) {
  auto pair = x25519::into_x25519_keypair(keys.public_key(), keys.secret_key());
  if (!pair) tarvel::panic("Couldn't convert the consensus key pair to X25519");
  // The remote key starts out empty. A responder learns it from the handshake, but an initiator
  // must have it set first, or `NoiseWrapper::initiator` panics.
  return HandshakeParams{std::move(pair->secret_key), std::nullopt, std::move(connect_list),
                         std::move(our_connect_message), std::move(max_message_len)};
}  // the derived public key wipes itself here

HandshakeParams HandshakeParams::create(const tarvel_crypto::KeyPair& keys,
                                        std::shared_ptr<const ConnectListView> connect_list,
                                        tarvel::SignedMessage our_connect_message, std::uint32_t max_message_len) {
  return create(keys, std::move(connect_list), std::move(our_connect_message), MessageLimit(max_message_len));
}

// --- NoiseWrapper -----------------------------------------------------------

NoiseWrapper NoiseWrapper::initiator(const HandshakeParams& params) {
  // The resolver ends with this call, so the state built from it must not refer to it later.
  SodiumResolver resolver;
  return initiator(params, resolver);
}

NoiseWrapper NoiseWrapper::responder(const HandshakeParams& params) {
  SodiumResolver resolver;
  return responder(params, resolver);
}

NoiseWrapper NoiseWrapper::initiator(const HandshakeParams& params, CryptoResolver& resolver) {
  if (!params.remote_key) tarvel::panic("Remote public key is not specified");
  auto state = XkHandshake::initiator(resolver, params.secret_key.as_slice(), params.remote_key->as_slice());
  if (!state) tarvel::panic("Noise session initiator failed to initialize");
  return NoiseWrapper(std::move(*state));
}

NoiseWrapper NoiseWrapper::responder(const HandshakeParams& params, CryptoResolver& resolver) {
  auto state = XkHandshake::responder(resolver, params.secret_key.as_slice());
  if (!state) tarvel::panic("Noise session responder failed to initialize");
  return NoiseWrapper(std::move(*state));
}

std::expected<Bytes, NoiseError> NoiseWrapper::read_handshake_msg(ByteSpan message) {
  // Both bounds are inclusive: 31 bytes are refused here, 32 go on to the protocol, which may
  // still reject them.
  if (message.size() < MIN_HANDSHAKE_MESSAGE_LEN || message.size() > NOISE_MAX_MESSAGE_LEN) {
    return std::unexpected(NoiseError::wrong_message_length(message.size()));
  }
  // Sized for the largest message, then cut to the length that the protocol reports.
  Bytes payload(NOISE_MAX_MESSAGE_LEN);
  auto read = state_.read_message(message, payload);
  if (!read) return std::unexpected(NoiseError::from(read.error()));
  payload.resize(*read);
  return payload;
}

std::expected<Bytes, NoiseError> NoiseWrapper::write_handshake_msg(ByteSpan payload) {
  Bytes message(NOISE_MAX_MESSAGE_LEN);
  auto written = state_.write_message(payload, message);
  if (!written) return std::unexpected(NoiseError::from(written.error()));
  message.resize(*written);
  return message;
}

// --- NoiseHandshake ---------------------------------------------------------

NoiseHandshake::NoiseHandshake(NoiseWrapper noise, const HandshakeParams& params)
    : noise_(std::move(noise)),
      connect_list_(params.connect_list),
      our_connect_message_(params.our_connect_message),
      max_message_len_(params.max_message_len) {
  // Checked once here, so that `finalize` can use the list without a test.
  if (!connect_list_) tarvel::panic("Handshake parameters without a connect list");
}

NoiseHandshake NoiseHandshake::initiator(const HandshakeParams& params) {
  return NoiseHandshake(NoiseWrapper::initiator(params), params);
}

NoiseHandshake NoiseHandshake::responder(const HandshakeParams& params) {
  return NoiseHandshake(NoiseWrapper::responder(params), params);
}

asio::awaitable<std::expected<void, NetworkError>> NoiseHandshake::write_frame(tcp::socket& stream,
                                                                                ByteSpan payload) {
  auto message = noise_.write_handshake_msg(payload);
  if (!message) co_return std::unexpected(NetworkError::from(message.error()));
  // At most 65535 bytes by construction.
  Bytes frame;
  frame.reserve(2 + message->size());
  // The length goes low byte first: 300 bytes (0x012C) are sent as 0x2C, 0x01, and `read_frame`
  // puts them together as 0x2C | 0x01 << 8.
  frame.push_back(static_cast<std::uint8_t>(message->size()));
  frame.push_back(static_cast<std::uint8_t>(message->size() >> 8));
  frame.insert(frame.end(), message->begin(), message->end());
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(frame), as_result);
  if (ec) co_return std::unexpected(NetworkError::io(ec.message()));
  co_return std::expected<void, NetworkError>{};
}

asio::awaitable<std::expected<Bytes, NetworkError>> NoiseHandshake::read_frame(tcp::socket& stream) {
  std::array<std::uint8_t, 2> prefix{};
  auto [ec, read] = co_await asio::async_read(stream, asio::buffer(prefix), as_result);
  if (ec) co_return std::unexpected(NetworkError::io(ec.message()));
  std::size_t len = prefix[0] | static_cast<std::size_t>(prefix[1]) << 8;
  // The declared bytes are read before the length is judged, so that the
  // stream stays in step; a 16-bit length bounds them.
  Bytes message(len);
  // An empty frame has no body to wait for; `read_handshake_msg` then refuses it for its length of
  // 0.
  if (len > 0) {
    auto [body_ec, body_read] = co_await asio::async_read(stream, asio::buffer(message), as_result);
    if (body_ec) co_return std::unexpected(NetworkError::io(body_ec.message()));
  }
  auto payload = noise_.read_handshake_msg(message);
  if (!payload) co_return std::unexpected(NetworkError::from(payload.error()));
  co_return std::move(*payload);
}

std::expected<HandshakeOutcome, NetworkError> NoiseHandshake::finalize(Bytes peer_connect) && {
  // Valid only after the third message: in XK the initiator's static key arrives there, so a
  // responder that came here sooner would panic.
  auto remote_bytes = noise_.state().remote_static();
  if (!remote_bytes) tarvel::panic("Remote static key is not present");
  auto remote = x25519::PublicKey::from_slice(*remote_bytes);
  if (!remote) tarvel::panic("Remote static key is not valid x25519 key");

  // The list holds consensus keys while Noise yields an X25519 key, so listed keys are converted
  // one by one until one matches.
  bool listed = false;
  for (const auto& key : connect_list_->peer_keys()) {
    if (x25519::into_x25519_public_key(key) == *remote) {
      listed = true;
      break;
    }
  }
  if (!listed) {
    // This comes after all three messages, so our `Connect` has been sent by now. An initiator is
    // done once its last frame is written and learns of a responder's refusal only afterwards.
    return std::unexpected(NetworkError{NetworkError::Kind::Rejected, "peer is not in ConnectList", std::nullopt});
  }

  // Moves the state out, so the handshake cannot be used again; hence the call on an rvalue.
  auto transport = std::move(noise_.state()).into_transport();
  if (!transport) return std::unexpected(NetworkError::from(transport.error()));
  return HandshakeOutcome{MessagesCodec(TransportWrapper(std::move(*transport)), max_message_len_),
                          std::move(peer_connect), std::move(*remote)};
}

namespace {

// Mirrors `exchange_as_responder`: each write here meets a read there. Another order would break
// the Noise pattern or leave both ends waiting. The handshake lives in the coroutine's frame, but
// the stream is a reference and must outlive it.
asio::awaitable<Outcome> exchange_as_initiator(NoiseHandshake handshake, tcp::socket& stream, Bytes our_connect) {
  if (auto sent = co_await handshake.write_frame(stream, {}); !sent) co_return std::unexpected(sent.error());
  auto peer_connect = co_await handshake.read_frame(stream);
  if (!peer_connect) co_return std::unexpected(peer_connect.error());
  if (auto sent = co_await handshake.write_frame(stream, our_connect); !sent) co_return std::unexpected(sent.error());
  // The responder's `Connect` came with the second message; it is handed on as raw bytes, neither
  // parsed nor checked here.
  co_return std::move(handshake).finalize(std::move(*peer_connect));
}

asio::awaitable<Outcome> exchange_as_responder(NoiseHandshake handshake, tcp::socket& stream, Bytes our_connect) {
  // The first message's payload is empty by the protocol; it is not kept.
  if (auto first = co_await handshake.read_frame(stream); !first) co_return std::unexpected(first.error());
  // Our `Connect` leaves before the initiator's identity is known, as its static key comes only
  // with the next frame.
  if (auto sent = co_await handshake.write_frame(stream, our_connect); !sent) co_return std::unexpected(sent.error());
  auto peer_connect = co_await handshake.read_frame(stream);
  if (!peer_connect) co_return std::unexpected(peer_connect.error());
  co_return std::move(handshake).finalize(std::move(*peer_connect));
}

// Runs `exchange` against a timer; the loser is cancelled and has finished
// when this returns. An expired handshake closes the stream.
asio::awaitable<Outcome> with_deadline(asio::awaitable<Outcome> exchange, tcp::socket& stream,
                                       std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // An Asio awaitable does not run until it is awaited, so the timer is set before the exchange
  // begins and covers all of it.
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // The operator waits for the first side to finish without an exception. A failed handshake is
  // returned as a value, so it also ends the wait at once, with index 0 and its own error.
  auto result = co_await (std::move(exchange) || timer.async_wait(as_result));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  // Errors are dropped because the peer may have closed the connection already, and the timeout is
  // what gets reported.
  boost::system::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_both, ignored);
  stream.close(ignored);
  co_return std::unexpected(NetworkError{NetworkError::Kind::TimedOut,
                                         fmt::format("Handshake timed out after {} ms", timeout.count()),
                                         std::nullopt});
}

}  // namespace

asio::awaitable<Outcome> NoiseHandshake::run_initiator(NoiseHandshake handshake, tcp::socket& stream,
                                                      std::chrono::milliseconds timeout) {
  // Serialized in a statement of its own, because the next one moves `handshake` away.
  Bytes our_connect = handshake.our_connect_message_.to_bytes();
  co_return co_await with_deadline(exchange_as_initiator(std::move(handshake), stream, std::move(our_connect)),
                                   stream, timeout);
}

// As with the initiator, the caller keeps `stream` alive until this completes. After a timeout the
// socket is closed; after other errors it is left open for the caller to deal with.
asio::awaitable<Outcome> NoiseHandshake::run_responder(NoiseHandshake handshake, tcp::socket& stream,
                                                      std::chrono::milliseconds timeout) {
  Bytes our_connect = handshake.our_connect_message_.to_bytes();
  co_return co_await with_deadline(exchange_as_responder(std::move(handshake), stream, std::move(our_connect)),
                                   stream, timeout);
}

// The configured overloads differ only in where the timeout comes from.
asio::awaitable<Outcome> NoiseHandshake::run_initiator(NoiseHandshake handshake, tcp::socket& stream,
                                                      const NetworkConfiguration& network) {
  return run_initiator(std::move(handshake), stream, network.effective_handshake_timeout());
}

asio::awaitable<Outcome> NoiseHandshake::run_responder(NoiseHandshake handshake, tcp::socket& stream,
                                                      const NetworkConfiguration& network) {
  return run_responder(std::move(handshake), stream, network.effective_handshake_timeout());
}

}  // namespace tarvel_node
