#pragma once
// Encrypted frames: after the handshake a connection carries nothing but
// frames, each holding one signed message.
//
// A frame is L (4 bytes, little-endian) and L bytes of chunks: the message
// cut into pieces of at most 65519 bytes, each encrypted as one Noise
// transport message (16-byte tag added). `TransportWrapper` turns messages
// into frames and back; `MessagesCodec` is what the framing layer runs on the
// stream: it refuses a frame whose announced length no allowed message can
// have as soon as its 4 prefix bytes are in, so an input buffer never holds
// more than `max_buffered_len()` bytes. The length limit is a shared
// `MessageLimit`, read afresh for every message, so it follows the
// consensus configuration in force. A codec belongs to one connection and
// is used from one thread at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "tarvel_node/transport/noise/error.h"
#include "tarvel_node/transport/noise/message_limit.h"
#include "tarvel_node/transport/noise/provider.h"
#include "tarvel_node/transport/noise/xk.h"

namespace tarvel {
struct SignedMessage;
}  // namespace tarvel

namespace tarvel_node {

inline constexpr std::size_t FRAME_PREFIX_LEN = 4;
// A decoded message must be longer than this.
inline constexpr std::size_t MIN_MESSAGE_LEN = 104;

// The encrypted length of a message of `len` bytes: len + 16 per chunk.
std::uint64_t frame_body_len(std::uint64_t len);

// The bytes read from a stream and not yet decoded, held in one block that
// never grows past the limit it was made with.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t limit) : limit_(limit) {}

  ByteSpan data() const& { return ByteSpan(bytes_).subspan(begin_, end_ - begin_); }
  std::size_t size() const { return end_ - begin_; }
  std::size_t limit() const { return limit_; }
  // Bytes allocated for the block.
  std::size_t allocated() const { return bytes_.size(); }

  // Drops `n` bytes from the front (at most `size()`).
  void consume(std::size_t n);
  // Room for at most `n` more bytes, fewer near the limit; empty at it.
  MutableByteSpan prepare(std::size_t n);
  // Marks `n` bytes of the last `prepare` as read.
  void commit(std::size_t n) { end_ += n; }
  // Copies `bytes` in; stops the program beyond the limit.
  void append(ByteSpan bytes);
  // Raises the limit to `limit` when it is lower.
  void raise_limit(std::size_t limit) { limit_ = std::max(limit_, limit); }

 private:
  std::size_t limit_;
  Bytes bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The Noise transport state of one connection, framing whole messages.
class TransportWrapper {
 public:
  explicit TransportWrapper(XkTransport state) : state_(std::move(state)) {}

  // Appends one frame of `plaintext` to `out`; nothing is appended on error.
  std::expected<void, NetworkError> encrypt_msg(ByteSpan plaintext, Bytes& out);
  // Takes the first 4 + `len` bytes off `in` (which must hold them) and
  // decrypts them; the bytes are removed on failure too.
  std::expected<Bytes, NetworkError> decrypt_msg(std::uint32_t len, FrameBuffer& in);

  const XkTransport& state() const { return state_; }
  // The two directions apart.
  std::pair<XkSendState, XkReceiveState> split() && { return std::move(state_).split(); }

 private:
  XkTransport state_;
};

// The writing half of a connection's codec: frames outgoing messages with
// the session's sending cipher.
class MessagesEncoder {
 public:
  MessagesEncoder(XkSendState state, MessageLimit max_message_len)
      : state_(std::move(state)), max_message_len_(std::move(max_message_len)) {}

  // Appends the frame of `message` to `out`; nothing is appended on error.
  // A message longer than the limit fails with "Message is too long to
  // send: len = {}, allowed_len = {}": the peer would refuse it.
  std::expected<void, NetworkError> encode(const tarvel::SignedMessage& message, Bytes& out);
  // Appends one frame of `plaintext` to `out`, whatever its length.
  std::expected<void, NetworkError> encrypt_msg(ByteSpan plaintext, Bytes& out);

 private:
  XkSendState state_;
  MessageLimit max_message_len_;
};

// The reading half of a connection's codec: decodes incoming frames with
// the session's receiving cipher, checking the message length.
class MessagesDecoder {
 public:
  MessagesDecoder(XkReceiveState state, MessageLimit max_message_len)
      : state_(std::move(state)), max_message_len_(std::move(max_message_len)) {}
  MessagesDecoder(XkReceiveState state, std::uint32_t max_message_len)
      : MessagesDecoder(std::move(state), MessageLimit(max_message_len)) {}

  // One message from the front of `buffer`: nothing while its frame is
  // incomplete, else its bytes, or the error that ends the connection. The
  // buffer's limit is first raised to the current `max_buffered_len()`.
  std::expected<std::optional<Bytes>, NetworkError> decode(FrameBuffer& buffer);

  std::uint32_t max_message_len() const { return max_message_len_.get(); }
  // The most a reader ever needs to buffer: one whole frame of the largest
  // allowed message.
  std::size_t max_buffered_len() const;

 private:
  XkReceiveState state_;
  MessageLimit max_message_len_;
};

// Both halves of a connection's codec together, split from the session once
// it is made.
class MessagesCodec {
 public:
  MessagesCodec(TransportWrapper transport, MessageLimit max_message_len)
      : MessagesCodec(std::move(transport).split(), std::move(max_message_len)) {}
  // With a limit of its own.
  MessagesCodec(TransportWrapper transport, std::uint32_t max_message_len)
      : MessagesCodec(std::move(transport), MessageLimit(max_message_len)) {}

  // One message from the front of `buffer`: nothing while its frame is
  // incomplete, else its bytes, or the error that ends the connection.
  std::expected<std::optional<Bytes>, NetworkError> decode(FrameBuffer& buffer) { return decoder_.decode(buffer); }
  // Appends the frame of `message` to `out`.
  std::expected<void, NetworkError> encode(const tarvel::SignedMessage& message, Bytes& out) {
    return encoder_.encode(message, out);
  }

  std::uint32_t max_message_len() const { return decoder_.max_message_len(); }
  // The most a reader ever needs to buffer: one whole frame of the largest
  // allowed message.
  std::size_t max_buffered_len() const { return decoder_.max_buffered_len(); }

  // The writing and reading halves, each with its own cipher state, for a
  // connection whose two directions run as separate operations.
  std::pair<MessagesEncoder, MessagesDecoder> split() && { return {std::move(encoder_), std::move(decoder_)}; }

 private:
  MessagesCodec(std::pair<XkSendState, XkReceiveState> states, MessageLimit max_message_len)
      : encoder_(std::move(states.first), max_message_len), decoder_(std::move(states.second), max_message_len) {}

  MessagesEncoder encoder_;
  MessagesDecoder decoder_;
};

}  // namespace tarvel_node
