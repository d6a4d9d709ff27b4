#include "tarvel_node/transport/noise/transport.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/messages.h"
#include "tarvel_base/panic.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_testing/hex.h"
#include "tarvel_node_testing/xk_vector.h"

namespace tarvel_node {
namespace {
namespace transport_test {  // this file's own names, apart from the test files compiled with it

using namespace tarvel_node_testing;
using tarvel_testing::hex;
using tarvel_testing::to_hex;

constexpr std::uint32_t MAX_LEN = 1048576;  // B = 1048848 for this limit

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Codecs {
  MessagesCodec initiator;
  MessagesCodec responder;
};

Codecs vector_codecs(std::uint32_t max_message_len = MAX_LEN) {
  auto session = vector_session();
  return {MessagesCodec(TransportWrapper(std::move(session.initiator)), max_message_len),
          MessagesCodec(TransportWrapper(std::move(session.responder)), max_message_len)};
}

Bytes frame_of(TransportWrapper& transport, ByteSpan plaintext) {
  Bytes out;
  EXPECT_TRUE(transport.encrypt_msg(plaintext, out));
  return out;
}

// Frames from the initiator's side of the vector session.
struct Sender {
  TransportWrapper transport;
  Bytes frame(ByteSpan plaintext) { return frame_of(transport, plaintext); }
};

std::pair<Sender, MessagesCodec> sender_and_receiver(std::uint32_t max_message_len = MAX_LEN) {
  auto session = vector_session();
  return {Sender{TransportWrapper(std::move(session.initiator))},
          MessagesCodec(TransportWrapper(std::move(session.responder)), max_message_len)};
}

// Everything `codec` decodes from `buffer` until it yields nothing or fails.
struct Decoded {
  std::vector<Bytes> messages;
  std::optional<std::string> error;
};

Decoded decode_all(MessagesCodec& codec, FrameBuffer& buffer) {
  Decoded out;
  while (true) {
    auto next = codec.decode(buffer);
    if (!next) {
      out.error = next.error().message();
      return out;
    }
    if (!*next) return out;
    out.messages.push_back(std::move(**next));
  }
}

TEST(TransportWrapper, FrameSizes) {
  struct Case {
    std::size_t plaintext;
    std::string prefix;
    std::size_t total;
  };
  const Case cases[] = {
      {0, "00000000", 4},
      {1, "11000000", 21},
      {65519, "ffff0000", 65539},
      {65520, "10000100", 65556},  // chunks of 65535 and 17 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    auto session = vector_session();
    TransportWrapper transport(std::move(session.initiator));
    Bytes out = text("kept");
    ASSERT_TRUE(transport.encrypt_msg(Bytes(c.plaintext, 0x5a), out));
    EXPECT_EQ(out.size(), 4 + c.total);
    EXPECT_EQ(to_hex(Bytes(out.begin() + 4, out.begin() + 8)), to_hex(hex(c.prefix)));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), text("kept"));
    // One nonce per chunk; none for an empty message.
    EXPECT_EQ(transport.state().sending_nonce(), (c.plaintext + 65518) / 65519);
  }
}

TEST(TransportWrapper, VectorFrames) {
  auto session = vector_session();
  TransportWrapper initiator(std::move(session.initiator));
  TransportWrapper responder(std::move(session.responder));
  EXPECT_EQ(to_hex(frame_of(initiator, text("hello"))),
            to_hex(hex("15000000e23603225418a764dc90c566e95e7146eb23947f41")));
  EXPECT_EQ(to_hex(frame_of(responder, text("world"))),
            to_hex(hex("15000000f97f31aeb15ba7448627f37dbd19383e50a793aa5a")));
}

TEST(TransportWrapper, NoncesRunAcrossChunksAndFrames) {
  auto session = vector_session();
  TransportWrapper initiator(std::move(session.initiator));
  auto big = frame_of(initiator, Bytes(65520, 0));
  ASSERT_EQ(big.size(), 65556u);
  EXPECT_EQ(tarvel_crypto::hash(big).to_hex(), "4d0983773eca80d45c52fd1408dbf2e62f08ee3dc99af35303ccbe58ae4a5814");
  EXPECT_EQ(to_hex(Bytes(big.end() - 17, big.end())), to_hex(hex("48636559a2ef889c9c903885fc9c2b7b2e")));
  EXPECT_EQ(to_hex(frame_of(initiator, {})), to_hex(hex("00000000")));
  EXPECT_EQ(to_hex(frame_of(initiator, text("hello"))),
            to_hex(hex("15000000a409490a9c56b7705c8dd490dd3d5a7588a0f33c6a")));
}

TEST(TransportWrapper, DecryptRemovesTheFrameEvenWhenItFails) {
  auto [sender, receiver] = sender_and_receiver();
  auto session = vector_session();
  TransportWrapper reader(std::move(session.responder));
  FrameBuffer buffer(1 << 20);
  auto good = sender.frame(Bytes(70000, 7));
  auto bad = sender.frame(text("second"));
  bad.back() ^= 1;
  buffer.append(good);
  buffer.append(bad);
  buffer.append(text("tail"));
  auto message = reader.decrypt_msg(static_cast<std::uint32_t>(good.size() - 4), buffer);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, Bytes(70000, 7));
  auto failed = reader.decrypt_msg(static_cast<std::uint32_t>(bad.size() - 4), buffer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, NetworkError::Kind::Noise);
  EXPECT_EQ(failed.error().message(), "Noise error: decryption failed");
  EXPECT_EQ(Bytes(buffer.data().begin(), buffer.data().end()), text("tail"));
}

TEST(MessagesCodec, DecodeLengthChecks) {
  constexpr std::uint32_t M = 1000;
  struct Case {
    std::size_t plaintext;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {0, "Received malicious message with wrong length: received_len = 0, min_len = 104"},
      {1, "Received malicious message with wrong length: received_len = 1, min_len = 104"},
      {104, "Received malicious message with wrong length: received_len = 104, min_len = 104"},
      {105, std::nullopt},
      {M, std::nullopt},
      {M + 1, "Received message is too long: received_len = 1001, allowed_len = 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    auto [sender, receiver] = sender_and_receiver(M);
    FrameBuffer buffer(1 << 20);  // the whole frame is in, whatever its length
    buffer.append(sender.frame(Bytes(c.plaintext, 3)));
    auto decoded = decode_all(receiver, buffer);
    EXPECT_EQ(decoded.error, c.error);
    if (!c.error) {
      ASSERT_EQ(decoded.messages.size(), 1u);
      EXPECT_EQ(decoded.messages[0], Bytes(c.plaintext, 3));
    }
  }
}

TEST(MessagesCodec, FramesByteByByteAndSeveralInOneRead) {
  auto [sender, receiver] = sender_and_receiver();
  auto first = sender.frame(Bytes(200, 1));
  auto second = sender.frame(Bytes(70000, 2));
  auto third = sender.frame(Bytes(300, 3));
  FrameBuffer buffer(receiver.max_buffered_len());

  // One byte at a time: decoded once, when the last byte arrives.
  for (std::size_t i = 0; i < first.size(); ++i) {
    buffer.append(ByteSpan(first).subspan(i, 1));
    auto decoded = decode_all(receiver, buffer);
    ASSERT_FALSE(decoded.error);
    EXPECT_EQ(decoded.messages.size(), i + 1 == first.size() ? 1u : 0u) << i;
  }
  EXPECT_EQ(buffer.size(), 0u);

  // Two frames in one read decode to two messages, in order.
  Bytes both = second;
  both.insert(both.end(), third.begin(), third.end());
  buffer.append(both);
  auto decoded = decode_all(receiver, buffer);
  ASSERT_FALSE(decoded.error);
  ASSERT_EQ(decoded.messages.size(), 2u);
  EXPECT_EQ(decoded.messages[0], Bytes(70000, 2));
  EXPECT_EQ(decoded.messages[1], Bytes(300, 3));
}

TEST(MessagesCodec, AFailedFrameIsRemovedAndNothingAfterItIsDecoded) {
  auto [sender, receiver] = sender_and_receiver();
  auto bad = sender.frame(Bytes(200, 1));
  bad[10] ^= 0x80;
  auto good = sender.frame(Bytes(200, 2));
  FrameBuffer buffer(receiver.max_buffered_len());
  buffer.append(bad);
  buffer.append(good);
  auto decoded = decode_all(receiver, buffer);
  EXPECT_EQ(decoded.error, "Noise error: decryption failed");
  EXPECT_TRUE(decoded.messages.empty());
  EXPECT_EQ(buffer.size(), good.size());
}

// Prefixes are judged before their bodies arrive, in 64-bit arithmetic.
TEST(MessagesCodec, RefusesImpossibleLengthsFromThePrefix) {
  struct Case {
    std::string prefix;
    std::optional<std::string> error;  // nothing: waits for the body
  };
  const std::string decryption = "Noise error: decryption failed";
  const Case cases[] = {
      {"10011000", std::nullopt},  // exactly 4 + B: the largest allowed frame
      {"11011000", "Received message is too long: received_len = 1048577, allowed_len = 1048576"},
      {"ffffffff", "Received message is too long: received_len = 4293918703, allowed_len = 1048576"},
      {"fcffffff", "Received message is too long: received_len = 4293918700, allowed_len = 1048576"},
      {"00000040", "Received message is too long: received_len = 1073479664, allowed_len = 1048576"},  // 1 GiB
      {"00000100", decryption},  // 65536: a last chunk of 1 byte
      {"0f000000", decryption},
      {"01000000", decryption},
      {"10000000", std::nullopt},  // 16: an empty chunk, waits
      {"0e000100", decryption},    // 65535 + 15
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto [sender, receiver] = sender_and_receiver();
    ASSERT_EQ(receiver.max_buffered_len(), 4u + 1048848u);
    FrameBuffer buffer(receiver.max_buffered_len());
    buffer.append(hex(c.prefix));
    auto result = receiver.decode(buffer);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      ASSERT_TRUE(result);
      EXPECT_FALSE(result->has_value());
      EXPECT_EQ(buffer.size(), 4u);
    }
  }
}

TEST(MessagesCodec, BufferNeverGrowsPastOneLargestFrame) {
  auto [sender, receiver] = sender_and_receiver();
  const std::size_t limit = receiver.max_buffered_len();
  // A reader that asks for 64 KiB at a time, as a socket read would.
  auto feed = [&](FrameBuffer& buffer, ByteSpan bytes, Decoded& decoded) {
    std::size_t at = 0;
    while (at < bytes.size() && !decoded.error) {
      auto room = buffer.prepare(65536);
      ASSERT_FALSE(room.empty());
      std::size_t n = std::min(room.size(), bytes.size() - at);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
      buffer.commit(n);
      at += n;
      EXPECT_LE(buffer.allocated(), limit);
      auto more = decode_all(receiver, buffer);
      decoded.error = more.error;
      for (auto& m : more.messages) decoded.messages.push_back(std::move(m));
    }
  };
  FrameBuffer buffer(limit);
  Decoded decoded;
  // The largest allowed message, then another behind it in the same stream.
  Bytes stream = sender.frame(Bytes(MAX_LEN, 9));
  ASSERT_EQ(stream.size(), limit);
  auto small = sender.frame(Bytes(150, 8));
  stream.insert(stream.end(), small.begin(), small.end());
  feed(buffer, stream, decoded);
  ASSERT_FALSE(decoded.error);
  ASSERT_EQ(decoded.messages.size(), 2u);
  EXPECT_EQ(decoded.messages[0].size(), MAX_LEN);

  // A peer announcing 1 GiB is refused with 4 bytes buffered.
  Bytes announce = hex("00000040");
  announce.resize(1 << 20, 0);
  FrameBuffer fresh(limit);
  Decoded refused;
  feed(fresh, announce, refused);
  EXPECT_TRUE(refused.error.has_value());
  EXPECT_LE(fresh.allocated(), 65536u);
}

TEST(MessagesCodec, EncodesSignedMessages) {
  auto codecs = vector_codecs();
  auto keys = tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed());
  tarvel::SignedMessage message;
  message.payload = Bytes(120, 4);
  message.author = keys.public_key();
  message.signature = tarvel_crypto::sign(message.payload, keys.secret_key());
  Bytes out;
  ASSERT_TRUE(codecs.initiator.encode(message, out));
  FrameBuffer buffer(codecs.responder.max_buffered_len());
  buffer.append(out);
  auto decoded = decode_all(codecs.responder, buffer);
  ASSERT_FALSE(decoded.error);
  ASSERT_EQ(decoded.messages.size(), 1u);
  EXPECT_EQ(tarvel::SignedMessage::from_bytes(decoded.messages[0]).value(), message);
}

// Both halves read the limit they share for every message: a change (the
// consensus configuration's, set by the node handler) holds on a live
// connection at once, for what is sent and for what is accepted, and the
// reader's buffer grows with it.
TEST(MessagesCodec, FollowsTheSharedLimitOnALiveConnection) {
  MessageLimit limit(1000);
  auto session = vector_session();
  MessagesCodec sender(TransportWrapper(std::move(session.initiator)), limit);
  MessagesCodec receiver(TransportWrapper(std::move(session.responder)), limit);
  auto keys = tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed());
  tarvel::SignedMessage message;
  message.payload = Bytes(1500, 7);
  message.author = keys.public_key();
  message.signature = tarvel_crypto::sign(message.payload, keys.secret_key());
  const std::size_t len = message.to_bytes().size();

  Bytes out;
  auto refused = sender.encode(message, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Message is too long to send: len = " + std::to_string(len) + ", allowed_len = 1000");
  EXPECT_TRUE(out.empty());

  FrameBuffer buffer(receiver.max_buffered_len());  // made under the old limit
  limit.set(4000);
  EXPECT_EQ(receiver.max_message_len(), 4000u);
  ASSERT_TRUE(sender.encode(message, out));
  // Read as a connection reads: decode, and take more bytes when it needs.
  std::size_t at = 0;
  std::optional<Bytes> decoded;
  while (!decoded) {
    auto next = receiver.decode(buffer);
    ASSERT_TRUE(next) << next.error().message();
    if (*next) {
      decoded = std::move(**next);
      break;
    }
    ASSERT_LT(at, out.size());
    auto room = buffer.prepare(out.size() - at);
    ASSERT_FALSE(room.empty());
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(at), room.size(), room.begin());
    buffer.commit(room.size());
    at += room.size();
  }
  EXPECT_EQ(*decoded, message.to_bytes());

  limit.set(1000);  // and back: a message above it is refused again
  out.clear();
  EXPECT_FALSE(sender.encode(message, out));
}

// The halves carry on the session's nonces: a codec that framed and decoded
// one message each way splits into an encoder and a decoder that go on with
// the vector's next frames, each direction on its own cipher state.
TEST(MessagesCodec, SplitHalvesGoOnWithTheSessionsNonces) {
  auto codecs = vector_codecs();
  auto keys = tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed());
  tarvel::SignedMessage message;
  message.payload = Bytes(120, 7);
  message.author = keys.public_key();
  message.signature = tarvel_crypto::sign(message.payload, keys.secret_key());

  // Nonce 0 each way through the whole codecs.
  Bytes first;
  ASSERT_TRUE(codecs.initiator.encode(message, first));
  FrameBuffer at_responder(codecs.responder.max_buffered_len());
  at_responder.append(first);
  ASSERT_EQ(decode_all(codecs.responder, at_responder).messages.size(), 1u);

  auto [encoder, unused_decoder] = std::move(codecs.initiator).split();
  auto [unused_encoder, decoder] = std::move(codecs.responder).split();
  EXPECT_EQ(decoder.max_message_len(), MAX_LEN);
  EXPECT_EQ(decoder.max_buffered_len(), 4u + 1048848u);

  // Nonce 1 from the initiator's sending half, read by the responder's
  // receiving half.
  Bytes second;
  ASSERT_TRUE(encoder.encode(message, second));
  FrameBuffer buffer(decoder.max_buffered_len());
  buffer.append(second);
  auto decoded = decoder.decode(buffer);
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ(tarvel::SignedMessage::from_bytes(**decoded).value(), message);

  // The vector's frames: the initiator's third frame (nonce 2) from the same
  // sending half; the responder's first frame from its unused sending half.
  Bytes empty;
  ASSERT_TRUE(encoder.encrypt_msg({}, empty));
  EXPECT_EQ(to_hex(empty), to_hex(hex("00000000")));
  Bytes hello;
  ASSERT_TRUE(encoder.encrypt_msg(text("hello"), hello));
  EXPECT_EQ(to_hex(hello), to_hex(hex("15000000a409490a9c56b7705c8dd490dd3d5a7588a0f33c6a")));
  Bytes world;
  ASSERT_TRUE(unused_encoder.encrypt_msg(text("world"), world));
  EXPECT_EQ(to_hex(world), to_hex(hex("15000000f97f31aeb15ba7448627f37dbd19383e50a793aa5a")));

  // A frame that does not open ends the reading half like the whole codec.
  FrameBuffer wrong(unused_decoder.max_buffered_len());
  wrong.append(second);  // sealed for the other direction
  auto refused = unused_decoder.decode(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(wrong.size(), 0u);
}

TEST(FrameBuffer, PrepareStopsAtTheLimitAndReusesSpace) {
  FrameBuffer buffer(10);
  EXPECT_EQ(buffer.prepare(100).size(), 10u);
  buffer.commit(6);
  EXPECT_EQ(buffer.prepare(100).size(), 4u);
  buffer.consume(5);
  auto room = buffer.prepare(100);
  EXPECT_EQ(room.size(), 9u);
  EXPECT_EQ(buffer.allocated(), 10u);
  buffer.append(Bytes(9, 1));
  EXPECT_TRUE(buffer.prepare(1).empty());
  EXPECT_THROW(buffer.append(Bytes(1)), tarvel::Panic);
}

}  // namespace transport_test
}  // namespace
}  // namespace tarvel_node
