#pragma once
// The Noise XK handshake that opens every connection between two nodes.
//
// The node that connects is the initiator and must know the other's static
// key; the node that accepted is the responder. Three framed messages carry,
// as payloads, nothing, the responder's signed `Connect` and the initiator's.
// Each side then checks the peer's static key against its connect list and
// switches to transport mode. On the wire each handshake message is a 2-byte
// little-endian length and that many bytes; a length below 32 is refused
// after its bytes are read.
//
// A handshake belongs to its connection's task; only the connect list is
// shared, and it is read once, in `finalize`. Every run has a deadline: when
// it passes, the run ends with "Handshake timed out after {} ms" and the
// stream is closed. Failures that only a broken invariant can cause stop the
// program (`tarvel::Panic`); everything a peer can cause is a
// `NetworkError`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarvel/messages.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_crypto/x25519.h"
#include "tarvel_node/config.h"
#include "tarvel_node/transport/noise/connect_list_view.h"
#include "tarvel_node/transport/noise/error.h"
#include "tarvel_node/transport/noise/message_limit.h"
#include "tarvel_node/transport/noise/transport.h"
#include "tarvel_node/transport/noise/xk.h"

namespace tarvel_node {

// What a node needs to take part in handshakes. Made once at start; an
// outgoing connection works on its own copy with `remote_key` set. Copies
// share the connect list.
struct HandshakeParams {
  // The node's static Noise key: the X25519 form of its consensus key.
  tarvel_crypto::x25519::SecretKey secret_key;
  // The responder's static key; needed by an initiator only.
  std::optional<tarvel_crypto::x25519::PublicKey> remote_key;
  std::shared_ptr<const ConnectListView> connect_list;
  // The node's own signed `Connect`, sent as a handshake payload.
  tarvel::SignedMessage our_connect_message;
  // The largest message, shared with the codec of every connection.
  MessageLimit max_message_len;

  // Derives the X25519 secret from the consensus key pair; a pair that does
  // not convert stops the program.
  static HandshakeParams create(const tarvel_crypto::KeyPair& keys, std::shared_ptr<const ConnectListView> connect_list,
                                tarvel::SignedMessage our_connect_message, MessageLimit max_message_len);
  // The same with a limit of its own.
  static HandshakeParams create(const tarvel_crypto::KeyPair& keys, std::shared_ptr<const ConnectListView> connect_list,
                                tarvel::SignedMessage our_connect_message, std::uint32_t max_message_len);
};

// The Noise state of one handshake, with 65535-byte message framing.
class NoiseWrapper {
 public:
  // Stop with "Remote public key is not specified" (initiator without
  // `remote_key`), "Noise session initiator failed to initialize" or
  // "Noise session responder failed to initialize".
  static NoiseWrapper initiator(const HandshakeParams& params);
  static NoiseWrapper responder(const HandshakeParams& params);
  // The same with another provider (tests fix ephemerals through it).
  static NoiseWrapper initiator(const HandshakeParams& params, CryptoResolver& resolver);
  static NoiseWrapper responder(const HandshakeParams& params, CryptoResolver& resolver);

  // The payload of a received handshake message.
  std::expected<Bytes, NoiseError> read_handshake_msg(ByteSpan message);
  // The next handshake message carrying `payload`.
  std::expected<Bytes, NoiseError> write_handshake_msg(ByteSpan payload);

  XkHandshake& state() & { return state_; }

 private:
  explicit NoiseWrapper(XkHandshake state) : state_(std::move(state)) {}
  XkHandshake state_;
};

// What a successful handshake yields.
struct HandshakeOutcome {
  MessagesCodec codec;
  // The payload that carried the peer's signed `Connect`, not yet checked.
  Bytes peer_connect;
  tarvel_crypto::x25519::PublicKey remote_static_key;
};

// One handshake in progress; used once.
class NoiseHandshake {
 public:
  static NoiseHandshake initiator(const HandshakeParams& params);
  static NoiseHandshake responder(const HandshakeParams& params);
  NoiseHandshake(NoiseWrapper noise, const HandshakeParams& params);

  // One framed handshake message each way. Failures: the stream's I/O error
  // (also for the end of the stream inside a frame) or a `NoiseError`.
  boost::asio::awaitable<std::expected<void, NetworkError>> write_frame(boost::asio::ip::tcp::socket& stream,
                                                                         ByteSpan payload);
  boost::asio::awaitable<std::expected<Bytes, NetworkError>> read_frame(boost::asio::ip::tcp::socket& stream);

  // The whole exchange of one role on `stream`, within `timeout` from the
  // first byte to `finalize`. The caller keeps the stream and, on success,
  // frames it with the outcome's codec.
  static boost::asio::awaitable<std::expected<HandshakeOutcome, NetworkError>> run_initiator(
      NoiseHandshake handshake, boost::asio::ip::tcp::socket& stream, std::chrono::milliseconds timeout);
  static boost::asio::awaitable<std::expected<HandshakeOutcome, NetworkError>> run_responder(
      NoiseHandshake handshake, boost::asio::ip::tcp::socket& stream, std::chrono::milliseconds timeout);
  // The same within the network settings' handshake time
  // (`NetworkConfiguration::effective_handshake_timeout`: 10 s when unset).
  static boost::asio::awaitable<std::expected<HandshakeOutcome, NetworkError>> run_initiator(
      NoiseHandshake handshake, boost::asio::ip::tcp::socket& stream, const NetworkConfiguration& network);
  static boost::asio::awaitable<std::expected<HandshakeOutcome, NetworkError>> run_responder(
      NoiseHandshake handshake, boost::asio::ip::tcp::socket& stream, const NetworkConfiguration& network);

  // Checks the peer's static key against the connect list ("peer is not in
  // ConnectList") and switches to transport mode.
  std::expected<HandshakeOutcome, NetworkError> finalize(Bytes peer_connect) &&;

 private:
  NoiseWrapper noise_;
  std::shared_ptr<const ConnectListView> connect_list_;
  tarvel::SignedMessage our_connect_message_;
  MessageLimit max_message_len_;
};

}  // namespace tarvel_node
