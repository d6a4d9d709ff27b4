/*
 * Runs both ends of a Noise XK handshake in memory and checks the bytes they exchange, the keys
 * they agree on and the errors they give for damaged, oversized or out-of-turn input. A handshake
 * takes three messages, initiator to responder, back, and forward again, and `write` and `read`
 * carry them between two states held by the same test. The states change with each message, so the
 * order of calls inside a test matters, while no test depends on state left by another. Later
 * tests start from a completed session and follow its per-direction keys and nonces, or drive a
 * single cipher state to the end of its nonce range.
 */
#include "tarvel_node/transport/noise/xk.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "tarvel_crypto/crypto.h"
#include "tarvel_node/transport/noise/sodium.h"
#include "tarvel_testing/hex.h"
#include "tarvel_testing/log_capture.h"
#include "tarvel_node_testing/xk_vector.h"

namespace tarvel_node {
namespace {
namespace xk_test {  // this file's own names, apart from the test files compiled with it

using namespace tarvel_node_testing;
using tarvel_testing::hex;
using tarvel_testing::to_hex;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes bytes_of(ByteSpan s) { return Bytes(s.begin(), s.end()); }
std::string hex_of(ByteSpan s) { return to_hex(bytes_of(s)); }

// Hands the state a buffer of the largest size, then trims it to the count returned. A failed
// write is recorded as a test failure and yields an empty message, so the calling test goes on
// instead of stopping here.
Bytes write(XkHandshake& state, ByteSpan payload) {
  Bytes out(NOISE_MAX_MESSAGE_LEN);
  auto n = state.write_message(payload, out);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
  out.resize(n.value_or(0));
  return out;
}

// Unlike `write`, this passes the error back without recording a failure, because many tests
// expect the read to be refused and compare the error's kind.
std::expected<Bytes, XkError> read(XkHandshake& state, ByteSpan message) {
  Bytes out(NOISE_MAX_MESSAGE_LEN);
  auto n = state.read_message(message, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

// 48 bytes: the initiator's ephemeral public key (32) and the tag (16) of an empty payload.
const std::string MSG1 =
    "7b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f136b343b6f174ae2a438328ad0bef24641";
// 65 bytes: the responder's ephemeral public key (32), then the 17 bytes of "responder-connect"
// sealed with a 16-byte tag.
const std::string MSG2 =
    "0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f2095f96b40db59bbf321191a31e11ad130248634e2652027b5"
    "040c4269ccce348e31";
// 81 bytes: the initiator's static public key sealed to 48 (32 + 16), then the 17 bytes of
// "initiator-connect" sealed to 33. No ephemeral key travels in this message.
const std::string MSG3 =
    "d49525d1643015dcedf68b962c51c3ca3079493c4ed863c4fbbef89c39797c8bf79b4f998777220db902ef066d816eafbf6c67512cc47e"
    "bb8c57b7cdc138929fbaaf1192150d06b03c421ea845bcdfb9f0";
const std::string HANDSHAKE_HASH = "8e6a974e2da5b2322cb23d6ce6eeaf7246f9c65fe5b5cc1a4c34fe789dabbef5";

// An exact comparison of messages is possible only with fixed ephemeral keys; with random ones
// every run would give other bytes.
TEST(XkHandshake, MatchesTheVector) {
  auto initiator = vector_initiator();
  auto responder = vector_responder();
  EXPECT_TRUE(initiator.is_initiator());
  EXPECT_FALSE(responder.is_initiator());

  auto msg1 = write(initiator, {});
  EXPECT_EQ(to_hex(msg1), to_hex(hex(MSG1)));
  EXPECT_EQ(read(responder, msg1).value(), Bytes{});

  auto msg2 = write(responder, text("responder-connect"));
  EXPECT_EQ(to_hex(msg2), to_hex(hex(MSG2)));
  EXPECT_EQ(read(initiator, msg2).value(), text("responder-connect"));

  // In XK the initiator knows the responder's static key beforehand, but the responder learns the
  // initiator's only from the third message, so there is nothing to return yet.
  EXPECT_FALSE(responder.remote_static().has_value());
  auto msg3 = write(initiator, text("initiator-connect"));
  EXPECT_EQ(to_hex(msg3), to_hex(hex(MSG3)));
  EXPECT_EQ(read(responder, msg3).value(), text("initiator-connect"));

  EXPECT_TRUE(initiator.is_finished());
  EXPECT_TRUE(responder.is_finished());
  EXPECT_EQ(hex_of(initiator.handshake_hash()), to_hex(hex(HANDSHAKE_HASH)));
  EXPECT_EQ(hex_of(responder.handshake_hash()), to_hex(hex(HANDSHAKE_HASH)));
  // The vector holds no chaining key here, so the two sides are compared with each other. Equal
  // values show that both mixed in the same DH results in the same order.
  EXPECT_EQ(hex_of(initiator.chaining_key()), hex_of(responder.chaining_key()));
  EXPECT_EQ(hex_of(*initiator.remote_static()), to_hex(RESPONDER_PUBLIC));
  SodiumDh25519 initiator_static;
  initiator_static.set(INITIATOR_STATIC);
  EXPECT_EQ(hex_of(*responder.remote_static()), hex_of(initiator_static.pubkey()));
}

// The first message and the state after it, derived step by step from the
// framework's rules with OpenSSL's HMAC and libsodium's AEAD directly.
TEST(XkHandshake, FirstMessageFollowsTheProcessingRules) {
  using Block = std::array<std::uint8_t, 32>;
  // Hashes the parts as one concatenated input, which is how the handshake hash absorbs new data:
  // h = SHA256(h || data).
  auto sha = [](std::initializer_list<ByteSpan> parts) {
    tarvel_crypto::HashStream stream;
    for (auto part : parts) stream.update(part);
    return std::move(stream).hash().as_bytes();
  };
  auto hmac = [](ByteSpan key, ByteSpan data) {
    Block out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
  };
  // HKDF with two outputs: temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01), out2 = HMAC(temp, out1
  // || 0x02). The first becomes the next chaining key and the second the cipher key.
  auto hkdf = [&](ByteSpan ck, ByteSpan ikm) {
    Block temp = hmac(ck, ikm);
    const std::uint8_t one = 1;
    Block out1 = hmac(temp, ByteSpan(&one, 1));
    Bytes chained = bytes_of(out1);
    chained.push_back(2);
    return std::pair{out1, hmac(temp, chained)};
  };

  // The name is exactly 32 bytes: it is h unhashed, and ck = h.
  ASSERT_EQ(XK_PROTOCOL_NAME.size(), 32u);
  Block h{};
  std::copy(XK_PROTOCOL_NAME.begin(), XK_PROTOCOL_NAME.end(), h.begin());
  // Taken before the prologue is hashed: from here on h absorbs public data, while ck changes only
  // when a DH result is mixed in.
  Block ck = h;
  h = sha({h});                       // empty prologue
  h = sha({h, RESPONDER_PUBLIC});     // pre-message <- s
  SodiumDh25519 e;
  e.set(INITIATOR_EPHEMERAL);
  h = sha({h, e.pubkey()});           // -> e
  Block es{};
  // The initiator's side of the DH: its ephemeral private key with the responder's static public
  // key. The responder reaches the same secret from its static private key and the ephemeral key
  // in the message.
  ASSERT_EQ(crypto_scalarmult_curve25519(es.data(), INITIATOR_EPHEMERAL.data(), RESPONDER_PUBLIC.data()), 0);
  auto [next_ck, k] = hkdf(ck, es);   // es
  ck = next_ck;
  std::array<std::uint8_t, 12> nonce{};  // n = 0
  Block tag{};
  unsigned long long tag_len = 0;
  // The plaintext is empty, so the output is the tag alone, and h goes in as associated data. Both
  // sides must therefore hold the same h, or the tag does not verify.
  crypto_aead_chacha20poly1305_ietf_encrypt(tag.data(), &tag_len, nullptr, 0, h.data(), h.size(), nullptr,
                                            nonce.data(), k.data());
  ASSERT_EQ(tag_len, 16u);
  Bytes expected = bytes_of(e.pubkey());
  expected.insert(expected.end(), tag.begin(), tag.begin() + 16);
  // Absorbed only after sealing, since the tag was computed over the earlier h. `tag` is a 32-byte
  // block of which 16 bytes were written, so only those are hashed.
  h = sha({h, ByteSpan(tag).first(16)});

  auto initiator = vector_initiator();
  EXPECT_EQ(to_hex(write(initiator, {})), to_hex(expected));
  EXPECT_EQ(hex_of(initiator.handshake_hash()), hex_of(h));
  EXPECT_EQ(hex_of(initiator.chaining_key()), hex_of(ck));
  auto responder = vector_responder();
  // The responder reads the message derived here, not one written by the initiator, so its side is
  // checked independently too.
  ASSERT_TRUE(read(responder, expected).has_value());
  EXPECT_EQ(hex_of(responder.handshake_hash()), hex_of(h));
  EXPECT_EQ(hex_of(responder.chaining_key()), hex_of(ck));
}

TEST(XkTransport, SplitKeysAndNonces) {
  auto session = vector_session();
  Bytes out(NOISE_MAX_MESSAGE_LEN);
  Bytes plain(NOISE_MAX_MESSAGE_LEN);
  // The initiator sends with the first key; its frame of "hello" is known.
  auto n = session.initiator.write_message(text("hello"), out);
  ASSERT_TRUE(n);
  EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + *n)), to_hex(hex("e23603225418a764dc90c566e95e7146eb23947f41")));
  auto hello = Bytes(out.begin(), out.begin() + *n);
  ASSERT_TRUE(session.responder.read_message(hello, plain));
  n = session.responder.write_message(text("world"), out);
  EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + *n)), to_hex(hex("f97f31aeb15ba7448627f37dbd19383e50a793aa5a")));
  EXPECT_EQ(session.initiator.sending_nonce(), 1u);
  EXPECT_EQ(session.responder.receiving_nonce(), 1u);
  EXPECT_EQ(session.responder.sending_nonce(), 1u);
  // The responder has sent "world", but the initiator never read it: a receiving nonce moves when
  // a message is opened, not when the peer sends one.
  EXPECT_EQ(session.initiator.receiving_nonce(), 0u);

  // A replayed message fails and leaves the receiving nonce as it was.
  EXPECT_EQ(session.responder.read_message(hello, plain).error().kind, XkError::Kind::Decrypt);
  // "hello" was sealed under nonce 0 and the responder now tries nonce 1, so the tag does not
  // match. If a failure advanced the nonce, the next genuine message, sealed under 1, could not be
  // opened.
  EXPECT_EQ(session.responder.receiving_nonce(), 1u);
  // Each direction's nonce runs on its own.
  for (int i = 0; i < 3; ++i) {
    // Payloads of 0, 1 and 2 bytes. The empty one still becomes a 16-byte message and uses up a
    // nonce, so the count goes from 1 to 4.
    n = session.initiator.write_message(Bytes(i), out);
    auto got = session.responder.read_message(ByteSpan(out).first(*n), plain);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, static_cast<std::size_t>(i));
  }
  EXPECT_EQ(session.initiator.sending_nonce(), 4u);
  EXPECT_EQ(session.responder.receiving_nonce(), 4u);
  EXPECT_EQ(session.responder.sending_nonce(), 1u);
}

TEST(XkTransport, Limits) {
  auto session = vector_session();
  // The 16 spare bytes leave room for the sealed form of a payload one byte too long, so that
  // refusal comes from the protocol limit and not from a small buffer.
  Bytes out(NOISE_MAX_MESSAGE_LEN + 16);
  EXPECT_EQ(session.initiator.write_message(Bytes(NOISE_MAX_PAYLOAD_LEN + 1), out).error().kind,
            XkError::Kind::TooLong);
  EXPECT_EQ(session.initiator.write_message(Bytes(NOISE_MAX_PAYLOAD_LEN), out).value(), NOISE_MAX_MESSAGE_LEN);
  EXPECT_EQ(session.responder.read_message(Bytes(NOISE_MAX_MESSAGE_LEN + 1), out).error().kind,
            XkError::Kind::TooLong);
  // Shorter than a tag, so none of these can be genuine. A transport message reports this as
  // Decrypt, whereas a handshake message without its full key field reports TooShort.
  for (std::size_t size : {0, 1, 15}) {
    EXPECT_EQ(session.responder.read_message(Bytes(size), out).error().kind, XkError::Kind::Decrypt);
  }
}

TEST(CipherState, PassesThroughWithoutKeyAndStopsBeforeTheLastNonce) {
  CipherState state(std::make_unique<SodiumChaChaPoly>());
  Bytes out(64);
  EXPECT_FALSE(state.has_key());
  // With no key the text is copied as it is: 5 bytes in, 5 out, no tag, and the nonce stays at 0.
  // Once a key is set, the same text takes 5 + 16 = 21 bytes.
  EXPECT_EQ(state.encrypt_with_ad(text("ad"), text("plain"), out).value(), 5u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), text("plain"));
  EXPECT_EQ(state.nonce(), 0u);

  state.initialize_key(Bytes(32, 7));
  EXPECT_TRUE(state.has_key());
  EXPECT_EQ(state.encrypt_with_ad({}, text("plain"), out).value(), 21u);
  EXPECT_EQ(state.nonce(), 1u);
  // Re-keying starts the nonce again.
  state.initialize_key(Bytes(32, 8));
  EXPECT_EQ(state.nonce(), 0u);

  // 2^64 - 1 is reserved: the state is exhausted after 2^64 - 2.
  state.set_nonce(std::numeric_limits<std::uint64_t>::max() - 1);
  // The last usable nonce still seals; the call after it would need the reserved value and is
  // refused.
  auto sealed = state.encrypt_with_ad({}, text("x"), out);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(state.encrypt_with_ad({}, text("x"), out).error().kind, XkError::Kind::NonceExhausted);
  CipherState reader(std::make_unique<SodiumChaChaPoly>());
  reader.initialize_key(Bytes(32, 8));
  reader.set_nonce(std::numeric_limits<std::uint64_t>::max() - 1);
  Bytes plain(16);
  // The reader has the same key and nonce, so the sealed byte opens. It is read from `out` after
  // the refused encryption, so that refusal must have left the buffer unchanged.
  EXPECT_EQ(reader.decrypt_with_ad({}, ByteSpan(out).first(*sealed), plain).value(), 1u);
  EXPECT_EQ(reader.decrypt_with_ad({}, ByteSpan(out).first(*sealed), plain).error().kind,
            XkError::Kind::NonceExhausted);
}

TEST(NoiseParams, Parse) {
  EXPECT_EQ(NoiseParams::parse(XK_PROTOCOL_NAME), (NoiseParams{"XK", "25519", "ChaChaPoly", "SHA256"}));
  // In order: an empty name, too few fields, one field too many, a wrong first word, an empty
  // field in the middle and an empty last field.
  for (std::string_view bad : {"", "Noise", "Noise_XK_25519_ChaChaPoly", "Noise_XK_25519_ChaChaPoly_SHA256_x",
                               "Noisy_XK_25519_ChaChaPoly_SHA256", "Noise__25519_ChaChaPoly_SHA256",
                               "Noise_XK_25519_ChaChaPoly_"}) {
    EXPECT_FALSE(NoiseParams::parse(bad).has_value()) << bad;
  }
}

TEST(XkHandshake, RefusesToBuildWithoutItsFunctionsOrWithBadKeys) {
  // Only the cipher lookup is overridden; the other functions still come from `SodiumResolver`, so
  // the missing cipher alone explains the refusal.
  struct MissingCipher final : SodiumResolver {
    std::unique_ptr<NoiseCipher> resolve_cipher(std::string_view) override { return nullptr; }
  } missing;
  EXPECT_FALSE(XkHandshake::responder(missing, RESPONDER_STATIC).has_value());
  SodiumResolver resolver;
  EXPECT_FALSE(XkHandshake::responder(resolver, Bytes(31)).has_value());
  EXPECT_FALSE(XkHandshake::initiator(resolver, INITIATOR_STATIC, Bytes(33)).has_value());
}

// Every bit of every handshake message is authenticated: a change anywhere
// fails the receiver, and a failed state refuses to go on.
TEST(XkHandshake, TamperedMessagesFail) {
  struct Case {
    int message;
    std::size_t at;  // a byte index, or the length to cut to (`cut`)
    bool cut;
    XkError::Kind kind;
  };
  // The kind depends on where a cut falls. Message 1 cut to 31 bytes lacks a whole key and is
  // TooShort; cut to 32 it has the key but no tag, and cut to 47 only 15 bytes of tag, so both
  // give Decrypt. Message 3 opens with a 48-byte sealed key, so 47 is TooShort and 63, again 15
  // bytes beyond it, is Decrypt.
  const Case cases[] = {
      {1, 0, false, XkError::Kind::Decrypt},  {1, 40, false, XkError::Kind::Decrypt},
      {1, 47, true, XkError::Kind::Decrypt},  {1, 31, true, XkError::Kind::TooShort},
      {1, 32, true, XkError::Kind::Decrypt},  {2, 5, false, XkError::Kind::Decrypt},
      {2, 50, false, XkError::Kind::Decrypt}, {2, 47, true, XkError::Kind::Decrypt},
      {2, 0, true, XkError::Kind::TooShort},  {3, 0, false, XkError::Kind::Decrypt},
      {3, 60, false, XkError::Kind::Decrypt}, {3, 80, false, XkError::Kind::Decrypt},
      {3, 47, true, XkError::Kind::TooShort}, {3, 63, true, XkError::Kind::Decrypt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "message " << c.message << " at " << c.at << (c.cut ? " cut" : ""));
    auto initiator = vector_initiator();
    auto responder = vector_responder();
    // Takes its message by value, so the caller's copy stays intact and can be offered again after
    // the damaged one.
    auto damage = [&](Bytes message) {
      if (c.cut) {
        message.resize(c.at);
      } else {
        message[c.at] ^= 0x01;
      }
      return message;
    };
    auto msg1 = write(initiator, {});
    if (c.message == 1) {
      EXPECT_EQ(read(responder, damage(msg1)).error().kind, c.kind);
      // Even the undamaged message is refused now: after a failed read the state cannot be
      // retried, and a new handshake is needed.
      EXPECT_EQ(read(responder, msg1).error().kind, XkError::Kind::OutOfTurn);
      Bytes out(NOISE_MAX_MESSAGE_LEN);
      EXPECT_EQ(responder.write_message({}, out).error().kind, XkError::Kind::OutOfTurn);
      continue;
    }
    ASSERT_TRUE(read(responder, msg1));
    auto msg2 = write(responder, text("responder-connect"));
    if (c.message == 2) {
      EXPECT_EQ(read(initiator, damage(msg2)).error().kind, c.kind);
      continue;
    }
    ASSERT_TRUE(read(initiator, msg2));
    auto msg3 = write(initiator, text("initiator-connect"));
    EXPECT_EQ(read(responder, damage(msg3)).error().kind, c.kind);
    // The third message would have finished the handshake; since it failed, no transport can be
    // taken from the state.
    EXPECT_EQ(std::move(responder).into_transport().error().kind, XkError::Kind::OutOfTurn);
  }
}

TEST(XkHandshake, WrongResponderKeyFailsTheFirstMessage) {
  FixedEphemeralResolver resolver(INITIATOR_EPHEMERAL);
  SodiumDh25519 other;
  other.set(Bytes(32, 0x33));
  // Only the responder's public key differs from the vector. It enters both the handshake hash and
  // the first DH, so the responder derives another key and cannot verify the tag.
  auto initiator = *XkHandshake::initiator(resolver, INITIATOR_STATIC, other.pubkey());
  auto responder = vector_responder();
  EXPECT_EQ(read(responder, write(initiator, {})).error().kind, XkError::Kind::Decrypt);
}

TEST(XkHandshake, LowOrderEphemeralIsARefusedDh) {
  // Has to exist before the read below, which is what logs the error.
  tarvel_testing::LogCapture capture({"tarvel_node::noise"}, spdlog::level::err);
  auto responder = vector_responder();
  // The full length of a first message, so the length check passes. The key agreement is then
  // refused before any tag is tried, hence Dh and not Decrypt.
  Bytes msg1(48, 0);
  EXPECT_EQ(read(responder, msg1).error().kind, XkError::Kind::Dh);
  ASSERT_EQ(capture.texts("error").size(), 1u);
  EXPECT_TRUE(capture.texts("error")[0].starts_with("Can't calculate dh, public key [0, 0, "));
}

TEST(XkHandshake, TurnsAndLimits) {
  auto initiator = vector_initiator();
  auto responder = vector_responder();
  Bytes out(NOISE_MAX_MESSAGE_LEN);
  EXPECT_TRUE(initiator.is_my_turn());
  EXPECT_FALSE(responder.is_my_turn());
  // Calling out of turn does no lasting harm, unlike a message that fails to decrypt: this same
  // pair completes its handshake at the end of the test.
  EXPECT_EQ(responder.write_message({}, out).error().kind, XkError::Kind::OutOfTurn);
  EXPECT_EQ(read(initiator, hex(MSG2)).error().kind, XkError::Kind::OutOfTurn);
  auto early = vector_initiator();
  EXPECT_EQ(std::move(early).into_transport().error().kind, XkError::Kind::OutOfTurn);

  // A payload that would take the message past 65535 bytes is refused; the
  // largest one fits exactly.
  auto big = vector_initiator();
  // The first message adds 48 bytes, a 32-byte key and a 16-byte tag, so the largest payload is
  // 65535 - 48 = 65487; one more byte would make 65536.
  EXPECT_EQ(big.write_message(Bytes(NOISE_MAX_MESSAGE_LEN - 48 + 1), out).error().kind, XkError::Kind::TooLong);
  auto fits = vector_initiator();
  EXPECT_EQ(fits.write_message(Bytes(NOISE_MAX_MESSAGE_LEN - 48), out).value(), NOISE_MAX_MESSAGE_LEN);
  auto flooded = vector_responder();
  EXPECT_EQ(read(flooded, Bytes(NOISE_MAX_MESSAGE_LEN + 1)).error().kind, XkError::Kind::TooLong);

  // Finished states refuse further messages.
  ASSERT_TRUE(read(responder, write(initiator, {})));
  ASSERT_TRUE(read(initiator, write(responder, {})));
  ASSERT_TRUE(read(responder, write(initiator, {})));
  EXPECT_EQ(initiator.write_message({}, out).error().kind, XkError::Kind::OutOfTurn);
  EXPECT_EQ(read(initiator, hex(MSG2)).error().kind, XkError::Kind::OutOfTurn);
  EXPECT_EQ(responder.write_message({}, out).error().kind, XkError::Kind::OutOfTurn);
}

}  // namespace xk_test
}  // namespace
}  // namespace tarvel_node
