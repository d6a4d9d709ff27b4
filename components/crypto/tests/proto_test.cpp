/*
 * Checks the Protobuf form of the crypto values from three sides: a round trip through the message
 * structs, exact bytes and exact errors, and agreement with the protoc tool. Keys come from the
 * zero seed, so the messages are the same on each run. The last test also ties the schema text
 * built into the library to the schema file on disk.
 */
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tarvel_crypto/proto.h"
#include "tarvel_proto_testing/protoc.h"

namespace {

using tarvel_crypto::Bytes;

// The assertion guards the dereference after it; a failed conversion ends this helper but not the
// calling test.
template <typename T>
void expect_round_trip(const T& value) {
  auto back = tarvel_proto::from_pb<T>(tarvel_proto::to_pb(value));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, value);
}

TEST(CryptoProto, ValuesRoundTrip) {
  const auto keys = tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed::zero());
  expect_round_trip(tarvel_crypto::hash(Bytes{1, 2, 3}));
  expect_round_trip(keys.public_key());
  expect_round_trip(tarvel_crypto::sign(Bytes{1}, keys.secret_key()));
}

TEST(CryptoProto, ZeroHashStillWritesItsBytes) {
  // Field 1 with length-delimited type is 1 << 3 | 2 = 0x0a, and 0x20 is the length 32, so the
  // whole is 2 + 32 = 34 bytes. Protobuf omits an empty bytes field, but 32 zeros are not empty.
  Bytes expected{0x0a, 0x20};
  expected.resize(34, 0);
  EXPECT_EQ(tarvel_proto::to_bytes(tarvel_crypto::Hash::zero()).value(), expected);
}

TEST(CryptoProto, WrongSizesFail) {
  struct Case {
    std::size_t size;
    bool hash_ok, key_ok, signature_ok;
  };
  // Only an exact length passes: 32 for the hash and public key, 64 for the signature, with 31 and
  // 33 testing both sides of 32.
  const Case cases[] = {{0, false, false, false},
                        {31, false, false, false},
                        {32, true, true, false},
                        {33, false, false, false},
                        {64, false, false, true}};
  for (const auto& c : cases) {
    const Bytes data(c.size, 7);
    // Filling the message struct directly allows sizes that to_pb would not produce.
    auto h = tarvel_proto::from_pb<tarvel_crypto::Hash>(pb::tarvel::crypto::Hash{data});
    auto k = tarvel_proto::from_pb<tarvel_crypto::PublicKey>(pb::tarvel::crypto::PublicKey{data});
    auto s = tarvel_proto::from_pb<tarvel_crypto::Signature>(pb::tarvel::crypto::Signature{data});
    EXPECT_EQ(h.has_value(), c.hash_ok) << c.size;
    EXPECT_EQ(k.has_value(), c.key_ok) << c.size;
    EXPECT_EQ(s.has_value(), c.signature_ok) << c.size;
    if (!h) {
      EXPECT_EQ(h.error().message(), "Wrong Hash size");
    }
    if (!k) {
      EXPECT_EQ(k.error().message(), "Wrong PublicKey size");
    }
    if (!s) {
      EXPECT_EQ(s.error().message(), "Wrong Signature size");
    }
  }
  // An absent sub-message converts from the default instance.
  EXPECT_EQ(tarvel_proto::from_pb_field<tarvel_crypto::Hash>(std::nullopt).error().message(), "Wrong Hash size");
  EXPECT_EQ(tarvel_proto::from_pb_field<tarvel_crypto::PublicKey>(std::nullopt).error().message(),
            "Wrong PublicKey size");
  EXPECT_EQ(tarvel_proto::from_pb_field<tarvel_crypto::Signature>(std::nullopt).error().message(),
            "Wrong Signature size");
}

TEST(CryptoProto, ProtoFileIsEmbeddedAndAgreesWithProtoc) {
  // Binary mode prevents newline translation, which would upset the exact comparison.
  std::ifstream in(std::string(TARVEL_CRYPTO_PROTO_DIR) + "/tarvel/crypto/types.proto", std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that could not be opened reads as empty and is caught here.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(tarvel_crypto::types_proto_text(), file);

  const tarvel_proto_testing::ProtocSetup setup{{TARVEL_CRYPTO_PROTO_DIR}, "tarvel/crypto/types.proto"};
  const auto keys = tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed::zero());
  // Compares both directions: protoc must encode our text to our bytes, and decode our bytes to
  // our text. A failed ASSERT leaves just the lambda, so the remaining types are still checked.
  const auto check = [&](std::string_view type, const auto& message) {
    const Bytes ours = tarvel_proto::encode(message).value();
    const std::string text = tarvel_proto::debug_text(message);
    auto encoded = tarvel_proto_testing::protoc_encode(setup, type, text);
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    EXPECT_EQ(*encoded, ours) << type;
    auto decoded = tarvel_proto_testing::protoc_decode(setup, type, ours);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, text) << type;
  };
  check("tarvel.crypto.Hash", tarvel_proto::to_pb(tarvel_crypto::hash(Bytes{1, 2, 3})));
  check("tarvel.crypto.PublicKey", tarvel_proto::to_pb(keys.public_key()));
  check("tarvel.crypto.Signature", tarvel_proto::to_pb(tarvel_crypto::sign(Bytes{9}, keys.secret_key())));
}

}  // namespace
