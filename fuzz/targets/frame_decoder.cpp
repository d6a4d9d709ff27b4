// The decoder of encrypted transport frames, as a listed peer's bytes reach
// it after the handshake. The first byte picks the mode and seeds the read
// splits; the rest is either the stream itself or a plaintext to frame.
// Whatever arrives, the buffer never holds more than one largest frame, and
// a frame that is whole and valid decodes to the plaintext it was made from.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tarvel_fuzz/fuzz.h"
#include "tarvel_node/transport/noise/sodium.h"
#include "tarvel_node/transport/noise/transport.h"
#include "tarvel_node/transport/noise/xk.h"

namespace {

using namespace tarvel_node;

constexpr std::uint32_t MAX_MESSAGE_LEN = 70000;
constexpr std::uint8_t FRAME_KEY = 0x01;

// Read sizes from a small xorshift generator seeded by the first byte: from
// single bytes to reads larger than a frame.
class Splits {
 public:
  explicit Splits(std::uint8_t seed) : state_(0x9e3779b97f4a7c15ull ^ (seed * 0x100000001b3ull) ^ 1) {}
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    static constexpr std::size_t sizes[] = {1, 2, 3, 4, 5, 17, 64, 1000, 65535, 65536, 200000};
    return sizes[state_ % std::size(sizes)];
  }

 private:
  std::uint64_t state_;
};

struct Decoded {
  std::vector<Bytes> messages;
  std::optional<NetworkError> error;
};

// Feeds `stream` in split reads, decoding after each as the framing layer
// does, until the stream ends or a frame fails.
Decoded feed(MessagesCodec& codec, ByteSpan stream, Splits& splits) {
  Decoded out;
  FrameBuffer buffer(codec.max_buffered_len());
  std::size_t at = 0;
  while (at < stream.size()) {
    auto room = buffer.prepare(splits.next());
    if (room.empty()) break;  // a full buffer always holds a whole frame, so decode took it
    std::size_t n = std::min(room.size(), stream.size() - at);
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
    buffer.commit(n);
    at += n;
    tarvel_fuzz::require(buffer.size() <= codec.max_buffered_len(), "the buffer stays within one largest frame");
    while (true) {
      auto next = codec.decode(buffer);
      if (!next) {
        out.error = next.error();
        return out;
      }
      if (!*next) break;
      tarvel_fuzz::require((*next)->size() > MIN_MESSAGE_LEN && (*next)->size() <= MAX_MESSAGE_LEN,
                           "decoded messages are within the length bounds");
      out.messages.push_back(std::move(**next));
    }
  }
  tarvel_fuzz::require(buffer.size() < codec.max_buffered_len() || out.error, "a full buffer was decoded");
  return out;
}

// One direction of a session, keyed with a fixed key (the seeds' frames are
// made with it): no handshake per input.
struct Ends {
  TransportWrapper sender;
  MessagesCodec receiver;
};

CipherState keyed(std::uint8_t key_byte) {
  CipherState state(std::make_unique<SodiumChaChaPoly>());
  state.initialize_key(Bytes(32, key_byte));
  return state;
}

Ends ends() {
  return {TransportWrapper(XkTransport(keyed(FRAME_KEY), keyed(0x02))),
          MessagesCodec(TransportWrapper(XkTransport(keyed(0x02), keyed(FRAME_KEY))), MAX_MESSAGE_LEN)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto input = tarvel_fuzz::bytes(data + 1, size - 1);
  Splits splits(data[0]);
  auto [sender, receiver] = ends();
  if (data[0] & 1) {
    // The input is a plaintext: its frame decodes to it, or to the length
    // error its size calls for.
    Bytes frame;
    tarvel_fuzz::require(sender.encrypt_msg(input, frame).has_value(), "a plaintext frames");
    auto decoded = feed(receiver, frame, splits);
    if (input.size() > MIN_MESSAGE_LEN) {
      tarvel_fuzz::require(!decoded.error && decoded.messages.size() == 1, "a valid frame decodes once");
      tarvel_fuzz::require(decoded.messages[0] == Bytes(input.begin(), input.end()), "to its plaintext");
    } else {
      tarvel_fuzz::require(decoded.error && decoded.error->kind == NetworkError::Kind::Frame,
                           "a short message fails its length check");
    }
  } else {
    // The input is the stream a peer sends.
    (void)feed(receiver, input, splits);
  }
  return 0;
}
