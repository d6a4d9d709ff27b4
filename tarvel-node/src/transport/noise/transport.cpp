/*
 * Carries messages longer than a single Noise message by cutting the plaintext into pieces,
 * sealing each as a chunk with its own tag, and putting the length of the whole body in front as 4
 * little-endian bytes. Outgoing frames are appended to a byte vector. Incoming bytes gather in a
 * FrameBuffer, where decode looks for a complete frame, decrypts it and removes it. Frames must be
 * opened in the order they were sealed, because the cipher states at both ends count their
 * messages.
 */
#include "tarvel_node/transport/noise/transport.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tarvel/messages.h"
#include "tarvel_base/panic.h"

namespace tarvel_node {

namespace {

constexpr std::uint64_t CHUNK = NOISE_MAX_MESSAGE_LEN;      // encrypted chunk
constexpr std::uint64_t PIECE = NOISE_MAX_PAYLOAD_LEN;      // plaintext piece

// Avoids the usual a + b - 1, which could overflow for a large a.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The message length a frame body of `len` bytes carries. Only for lengths
// whose last chunk holds at least a tag.
std::uint64_t message_len(std::uint64_t len) { return len - NOISE_TAG_LEN * ceil_div(len, CHUNK); }

// The length of the last chunk of a frame body of `len` bytes.
std::uint64_t last_chunk_len(std::uint64_t len) {
  // A body that is an exact multiple of CHUNK ends in a full chunk, not an empty one; only an
  // empty body gives 0.
  std::uint64_t rest = len % CHUNK;
  return rest == 0 && len > 0 ? CHUNK : rest;
}

NetworkError too_long(std::uint64_t received, std::uint64_t allowed) {
  return {NetworkError::Kind::Frame,
          fmt::format("Received message is too long: received_len = {}, allowed_len = {}", received, allowed),
          std::nullopt};
}

}  // namespace

// Adds one tag for each piece begun. If a piece holds 65519 bytes and a tag 16, a message of 65520
// bytes needs two pieces and gives 65520 + 32 = 65552. An empty message gives an empty body
// without a tag.
std::uint64_t frame_body_len(std::uint64_t len) { return len + NOISE_TAG_LEN * ceil_div(len, PIECE); }

// --- FrameBuffer ------------------------------------------------------------

void FrameBuffer::consume(std::size_t n) {
  begin_ += std::min(n, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

// Returns up to n writable bytes behind the unread ones, fewer when the limit is near, so the
// caller must check the size. end_ does not advance here; that is left to commit. The contents may
// move to the front or to a new allocation, so spans taken from this buffer earlier must not be
// used afterwards.
MutableByteSpan FrameBuffer::prepare(std::size_t n) {
  n = std::min(n, limit_ - size());
  if (bytes_.size() - end_ < n) {
    if (begin_ > 0) {  // move the unread bytes to the front first
      std::memmove(bytes_.data(), bytes_.data() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
    }
    // With 100 bytes allocated and the last 40 unread, a request for 50 fits after the move, while
    // one for 80 grows the buffer to max(40 + 80, 200) = 200, if the limit allows it.
    if (bytes_.size() - end_ < n) {
      // Grow geometrically, but never past the limit.
      std::size_t wanted = std::min(limit_, std::max(end_ + n, 2 * bytes_.size()));
      Bytes grown;
      grown.reserve(wanted);
      grown.assign(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(end_));
      grown.resize(wanted);
      bytes_ = std::move(grown);
    }
  }
  return MutableByteSpan(bytes_).subspan(end_, n);
}

void FrameBuffer::append(ByteSpan bytes) {
  auto room = prepare(bytes.size());
  if (room.size() < bytes.size()) {
    tarvel::panic(fmt::format("FrameBuffer: {} bytes do not fit under the limit of {}", bytes.size(), limit_));
  }
  std::copy(bytes.begin(), bytes.end(), room.begin());
  commit(bytes.size());
}

// --- Frames ------------------------------------------------------------------

namespace {

// The frame of `plaintext`, appended to `out` with `state`.
std::expected<void, NetworkError> encrypt_frame(XkSendState& state, ByteSpan plaintext, Bytes& out) {
  std::uint64_t len = frame_body_len(plaintext.size());
  // The prefix has 32 bits, so a longer body could not be announced.
  if (len > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(too_long(plaintext.size(), len));
  std::size_t start = out.size();
  out.resize(start + FRAME_PREFIX_LEN + len);
  std::uint8_t* frame = out.data() + start;
  for (std::size_t i = 0; i < FRAME_PREFIX_LEN; ++i) frame[i] = static_cast<std::uint8_t>(len >> (8 * i));
  std::size_t at = FRAME_PREFIX_LEN;
  for (std::size_t offset = 0; offset < plaintext.size(); offset += PIECE) {
    auto piece = plaintext.subspan(offset, std::min<std::size_t>(PIECE, plaintext.size() - offset));
    auto written = state.write_message(piece, MutableByteSpan(frame + at, piece.size() + NOISE_TAG_LEN));
    if (!written) {
      // Takes the partial frame, prefix included, off the end of out. Nonces spent on earlier
      // pieces are not given back.
      out.resize(start);
      return std::unexpected(NetworkError::from(written.error()));
    }
    at += *written;
  }
  return {};
}

// The message of the frame of `len` bytes at the front of `in`, which is
// removed whatever happens.
std::expected<Bytes, NetworkError> decrypt_frame(XkReceiveState& state, std::uint32_t len, FrameBuffer& in) {
  if (in.size() < FRAME_PREFIX_LEN + std::size_t{len}) {
    tarvel::panic(fmt::format("decrypt_msg: frame of {} bytes, {} buffered", FRAME_PREFIX_LEN + len, in.size()));
  }
  auto body = in.data().subspan(FRAME_PREFIX_LEN, len);
  // body is a view into the buffer, so removal has to wait until the chunks have been decrypted;
  // the destructor does it on the error paths too.
  struct Consume {  // the frame leaves the buffer whatever happens
    FrameBuffer& in;
    std::size_t n;
    ~Consume() { in.consume(n); }
  } consume{in, FRAME_PREFIX_LEN + std::size_t{len}};

  std::uint64_t last = last_chunk_len(len);
  // Without this check message_len could subtract more than the body holds: with 16-byte tags, a
  // body of 5 bytes would give 5 - 16, which wraps to a huge size.
  if (last > 0 && last < NOISE_TAG_LEN) return std::unexpected(NetworkError::from(XkError{XkError::Kind::Decrypt}));
  Bytes message(message_len(len));
  std::size_t at = 0;
  for (std::size_t offset = 0; offset < body.size(); offset += CHUNK) {
    auto chunk = body.subspan(offset, std::min<std::size_t>(CHUNK, body.size() - offset));
    auto read = state.read_message(chunk, MutableByteSpan(message).subspan(at));
    if (!read) return std::unexpected(NetworkError::from(read.error()));
    at += *read;
  }
  return message;
}

std::size_t buffered_limit(std::uint32_t max_message_len) {
  return FRAME_PREFIX_LEN + frame_body_len(max_message_len);
}

}  // namespace

// --- TransportWrapper -------------------------------------------------------

std::expected<void, NetworkError> TransportWrapper::encrypt_msg(ByteSpan plaintext, Bytes& out) {
  return encrypt_frame(state_.sender(), plaintext, out);
}

// The caller knows len but must have left the prefix in the buffer. Unlike
// MessagesDecoder::decode, this applies no message size limit.
std::expected<Bytes, NetworkError> TransportWrapper::decrypt_msg(std::uint32_t len, FrameBuffer& in) {
  return decrypt_frame(state_.receiver(), len, in);
}

// --- The codec's halves -----------------------------------------------------

std::expected<void, NetworkError> MessagesEncoder::encrypt_msg(ByteSpan plaintext, Bytes& out) {
  return encrypt_frame(state_, plaintext, out);
}

std::expected<void, NetworkError> MessagesEncoder::encode(const tarvel::SignedMessage& message, Bytes& out) {
  const Bytes bytes = message.to_bytes();
  const std::uint32_t allowed = max_message_len_.get();
  if (bytes.size() > allowed) {
    return std::unexpected(NetworkError{
        NetworkError::Kind::Frame,
        fmt::format("Message is too long to send: len = {}, allowed_len = {}", bytes.size(), allowed), std::nullopt});
  }
  return encrypt_frame(state_, bytes, out);
}

std::size_t MessagesDecoder::max_buffered_len() const { return buffered_limit(max_message_len_.get()); }

// An empty optional means that more bytes are needed and none were removed. A refused prefix
// discards the whole buffer, whereas a complete frame takes only its own bytes with it, even if
// its decryption or its message length then leads to an error.
std::expected<std::optional<Bytes>, NetworkError> MessagesDecoder::decode(FrameBuffer& buffer) {
  // One reading of the shared limit serves the whole message.
  const std::uint32_t max_message_len = max_message_len_.get();
  // The buffer must have room for the largest allowed frame, or it could be full while decode
  // still waits for the rest.
  buffer.raise_limit(buffered_limit(max_message_len));
  if (buffer.size() < FRAME_PREFIX_LEN) return std::nullopt;
  auto prefix = buffer.data();
  std::uint32_t len = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                      static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  // Refused from the prefix alone, before the body is waited for: a last
  // chunk too short for its tag, and a body longer than any allowed message
  // needs.
  std::uint64_t last = last_chunk_len(len);
  if (last > 0 && last < NOISE_TAG_LEN) {
    buffer.consume(buffer.size());
    return std::unexpected(NetworkError::from(XkError{XkError::Kind::Decrypt}));
  }
  // Comes after the check of the last chunk because message_len, used for the error text, is only
  // valid once that has passed.
  if (len > frame_body_len(max_message_len)) {
    buffer.consume(buffer.size());
    return std::unexpected(too_long(message_len(len), max_message_len));
  }
  if (buffer.size() < FRAME_PREFIX_LEN + std::size_t{len}) return std::nullopt;

  auto message = decrypt_frame(state_, len, buffer);
  if (!message) return std::unexpected(message.error());
  if (message->size() > max_message_len) return std::unexpected(too_long(message->size(), max_message_len));
  if (message->size() <= MIN_MESSAGE_LEN) {
    return std::unexpected(NetworkError{
        NetworkError::Kind::Frame,
        fmt::format("Received malicious message with wrong length: received_len = {}, min_len = {}", message->size(),
                    MIN_MESSAGE_LEN),
        std::nullopt});
  }
  return std::optional<Bytes>(std::move(*message));
}

}  // namespace tarvel_node
