/*
 * Fixes the wire format, hashes and error texts of signed messages, using one key pair made from a
 * constant seed. A value is encoded into a payload, signed, and wrapped with its author and
 * signature; the way back goes through `into_verified`, which checks the signature before it
 * decodes the payload. Reading with `Verified::from_bytes` decodes without checking the signature.
 * The expected bytes and hashes are literals, so a change in field order, omission of defaults or
 * signing shows up as a mismatch.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/messages.h"
#include "tarvel_base/panic.h"
#include "tarvel_crypto/hex.h"
#include "test_util.h"

namespace {

using tarvel::AnyTx;
using tarvel::CallInfo;
using tarvel::Precommit;
using tarvel::SignedMessage;
using tarvel::Verified;
using tarvel_test::Bytes;

// The envelope has three length-prefixed fields: a 12-byte payload (`0a0c`), the author (`1222`,
// wrapping 32 bytes) and the signature (`1a42`, wrapping 64 bytes). With their two-byte prefixes
// they take 14 + 36 + 68 = 118 bytes.
constexpr const char* kTxHex =
    "0a0c0a0a0a04080510021202010212220a20d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a1a420a402aeffb"
    "23df4988cd9061e2a1602690ee1098a34ee7b251e56852e42a50dad4387b8e022388c8125ba24f225b683c3a898ae4887e97aef27b6d581b51"
    "83e71000";

class Messages : public ::testing::Test {
 protected:
  // The constant seed gives the same keys on each run, and signing the same payload gives the same
  // signature, which is what lets whole messages be compared with literals.
  Messages()
      : keys_(tarvel_crypto::KeyPair::from_seed(
            tarvel_crypto::Seed::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value())) {}

  Verified<AnyTx> transaction() const {
    return Verified<AnyTx>::from_value(AnyTx{CallInfo{5, 2}, {1, 2}}, keys_.public_key(), keys_.secret_key());
  }

  // Signs raw bytes without encoding a value first, so a payload that does not decode can still
  // carry a valid signature and get past the signature check.
  SignedMessage signed_payload(const Bytes& payload) const {
    return SignedMessage{payload, keys_.public_key(), tarvel_crypto::sign(payload, keys_.secret_key())};
  }

  tarvel_crypto::KeyPair keys_;
};

TEST_F(Messages, TransactionBytesHashAndText) {
  EXPECT_EQ(keys_.public_key().to_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto tx = transaction();
  EXPECT_EQ(tx.to_bytes().size(), 118u);
  EXPECT_EQ(tx.raw().to_hex(), kTxHex);
  EXPECT_EQ(tx.object_hash().to_hex(), "7ea3ead0c4d8828308a68c569c294f842187dc7c2eb9f4e571c27356be79b1f0");

  std::string upper = kTxHex;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values. Both
  // letter cases must read back as the same message.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {std::string(kTxHex), upper}) {
    auto verified = SignedMessage::from_hex(text).value().into_verified<AnyTx>();
    ASSERT_TRUE(verified.has_value()) << verified.error().message();
    EXPECT_EQ(verified->inner(), (AnyTx{CallInfo{5, 2}, {1, 2}}));
    EXPECT_EQ(*verified, tx);
  }

  // The signature is valid here; the failure comes from asking for a different kind of message
  // than the payload holds.
  auto as_precommit = SignedMessage::from_hex(kTxHex).value().into_verified<Precommit>();
  EXPECT_EQ(as_precommit.error().message(), "Failed to decode message from payload.");

  // Dropping the last digit leaves an odd count, which cannot form whole bytes. The hex decoder's
  // error is passed on as it is.
  const std::string odd(kTxHex, std::char_traits<char>::length(kTxHex) - 1);
  EXPECT_EQ(SignedMessage::from_hex(odd).error().message(), tarvel_crypto::hex_decode(odd).error().message());
}

TEST_F(Messages, AnyChangeBreaksTheSignature) {
  const SignedMessage good = transaction().raw();
  SignedMessage payload = good;
  // Flips the lowest bit of one byte and keeps the old signature, so the signed bytes no longer
  // match it.
  payload.payload[3] ^= 1;
  SignedMessage author = good;
  author.author = tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed::zero()).public_key();
  auto signature_bytes = tarvel_proto::to_pb(good.signature).data;
  signature_bytes[0] ^= 1;
  SignedMessage signature = good;
  signature.signature = tarvel_crypto::Signature::from_slice(signature_bytes).value();
  // A bad signature is reported even when the payload is garbage too.
  SignedMessage both = signature;
  both.payload = {0xff, 0xff};
  for (auto* m : {&payload, &author, &signature, &both}) {
    EXPECT_EQ(SignedMessage(*m).into_verified<AnyTx>().error().message(), "Failed to verify signature.");
  }
  // With a valid signature the same garbage payload gets as far as decoding, which shows that the
  // two failures are told apart by the order of the checks.
  EXPECT_EQ(signed_payload({0xff, 0xff}).into_verified<AnyTx>().error().message(),
            "Failed to decode message from payload.");
}

TEST_F(Messages, PayloadKinds) {
  // A node message of another kind has no CoreMessage kind.
  EXPECT_EQ(signed_payload({0x62, 0x00}).into_verified<AnyTx>().error().message(),
            "Failed to decode message from payload.");
  // The bytes are an empty field 12. Called directly, the codec gives the precise reason, whereas
  // `into_verified` replaces it with one general message.
  EXPECT_EQ(tarvel::PayloadCodec<AnyTx>::decode(Bytes{0x62, 0x00}).error().message(),
            "Incorrect protobuf representation of CoreMessage");
  const Precommit p{};
  // Both kinds share one outer message, so a payload of the other kind parses well and is refused
  // by its variant.
  EXPECT_EQ(tarvel::PayloadCodec<AnyTx>::decode(tarvel::PayloadCodec<Precommit>::encode(p)).error().message(),
            "Not an `AnyTx` variant");
  EXPECT_EQ(tarvel::PayloadCodec<Precommit>::decode(tarvel::PayloadCodec<AnyTx>::encode(AnyTx{})).error().message(),
            "Not a `Precommit` variant");
}

TEST_F(Messages, PrecommitBytes) {
  const Precommit p{tarvel::ValidatorId{0}, tarvel::Height{0}, tarvel::Round{1}, tarvel_crypto::Hash::zero(),
                    tarvel_crypto::Hash::zero(), tarvel_proto::DateTime{}};
  const auto signed_p = Verified<Precommit>::from_value(p, keys_.public_key(), keys_.secret_key());
  const std::string payload = tarvel_crypto::hex_encode(signed_p.payload());
  // Validator 0 and height 0 leave no bytes, because protobuf omits zero scalars; round 1 appears
  // as `1801`. The nested hashes and the empty time are still written, giving 2 + 36 + 36 + 2 = 76
  // bytes, the `4c` in the prefix.
  EXPECT_EQ(payload, "124c180122220a20" + std::string(64, '0') + "2a220a20" + std::string(64, '0') + "3200");
  EXPECT_EQ(signed_p.object_hash().to_hex(), "544153cdf36850ad50b71f4a8f5718116f00415cca068a8db2c0f93295075311");
  auto back = SignedMessage(signed_p.raw()).into_verified<Precommit>();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->inner(), p);

  pb::tarvel::Precommit m = tarvel_proto::to_pb(p);
  m.validator = 65536;
  EXPECT_EQ(tarvel_proto::from_pb<Precommit>(m).error().message(), "65536 is out of range for valid ValidatorId");
  m.validator = 1;
  m.time.reset();
  // A missing time reads as the default time, but a missing hash is refused as one of the wrong
  // size.
  EXPECT_EQ(tarvel_proto::from_pb<Precommit>(m).value().time, tarvel_proto::DateTime{});
  m.propose_hash.reset();
  EXPECT_EQ(tarvel_proto::from_pb<Precommit>(m).error().message(), "Wrong Hash size");
  m = tarvel_proto::to_pb(p);
  // A negative nanosecond part is outside the range of a timestamp and is refused.
  m.time->nanos = -1;
  EXPECT_EQ(tarvel_proto::from_pb<Precommit>(m).error().message(), "Failed to convert timestamp from bytes");
}

TEST_F(Messages, StoredForms) {
  const auto tx = transaction();
  // A stored message is not checked again.
  SignedMessage altered = tx.raw();
  auto sig = tarvel_proto::to_pb(altered.signature).data;
  sig[5] ^= 0xff;
  altered.signature = tarvel_crypto::Signature::from_slice(sig).value();
  auto read = Verified<AnyTx>::from_bytes(altered.to_bytes());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->inner(), tx.inner());
  EXPECT_EQ(tarvel_merkledb::from_bytes<Verified<AnyTx>>(tx.to_bytes()).value(), tx);

  // Three different stages fail: the payload inside a complete envelope, the envelope cut off
  // after a tag, and an envelope with no fields. The last lacks both author and signature, and the
  // author is the one reported.
  EXPECT_EQ(Verified<AnyTx>::from_bytes(signed_payload({0xff}).to_bytes()).error().message(), "Unable to decode message");
  EXPECT_EQ(Verified<AnyTx>::from_bytes(Bytes{0x0a}).error().message(), "truncated message");
  EXPECT_EQ(Verified<AnyTx>::from_bytes(Bytes{}).error().message(), "Wrong PublicKey size");

  // An empty payload leaves field 1 out.
  const auto empty = signed_payload({});
  // Without the payload field, 36 bytes of author and 68 of signature remain, so the first tag is
  // 0x12.
  EXPECT_EQ(empty.to_bytes().size(), 104u);
  EXPECT_EQ(empty.to_bytes()[0], 0x12);
  EXPECT_EQ(SignedMessage::from_bytes(empty.to_bytes()).value(), empty);
  // The author alone (12 22 0a 20 + key) lacks the signature.
  const Bytes envelope = empty.to_bytes();
  const Bytes author_only(envelope.begin(), envelope.begin() + 36);
  EXPECT_EQ(SignedMessage::from_bytes(author_only).error().message(), "Wrong Signature size");
}

TEST_F(Messages, HashIsOfTheCanonicalEncoding) {
  const auto tx = transaction();
  Bytes received = tx.to_bytes();
  EXPECT_EQ(tx.object_hash(), tarvel_crypto::hash(received));
  received.insert(received.end(), {0x78, 0x01});  // unknown field 15
  // The extra field lies outside the signed payload, so verification succeeds. The object hash
  // comes from encoding the message anew, which drops that field, and so differs from the hash of
  // the bytes received.
  auto verified = SignedMessage::from_bytes(received).value().into_verified<AnyTx>();
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->object_hash(), tx.object_hash());
  EXPECT_NE(verified->object_hash(), tarvel_crypto::hash(received));
}

}  // namespace
