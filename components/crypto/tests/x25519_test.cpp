/*
 * Checks the X25519 conversions against each other, the key exchange from both ends, and the
 * handling of keys that cannot give a usable secret. Ed25519 pairs built from simple seeds are the
 * starting point, and expected values come from a second route to the same result rather than from
 * stored vectors. The last test covers slice sizes, prefix views, wiping and printed forms.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "tarvel_base/panic.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_crypto/x25519.h"
#include "tarvel_testing/expect.h"

namespace {

namespace x25519 = tarvel_crypto::x25519;
using tarvel_crypto::ByteSpan;
using tarvel_crypto::KeyPair;
using tarvel_crypto::Seed;

// Bytes count up from first * 13, wrapping at 256: 1 gives 13, 14, 15, and 255 starts at 243.
KeyPair pair_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first * 13 + i);
  return KeyPair::from_seed(Seed(bytes));
}

bool every_byte_zero(ByteSpan bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(X25519, ConversionsAgreeForSeveralSeeds) {
  for (std::uint8_t s : {0, 1, 2, 77, 255}) {
    const KeyPair pair = pair_of(s);
    auto converted = x25519::into_x25519_keypair(pair.public_key(), pair.secret_key());
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->public_key, x25519::into_x25519_public_key(pair.public_key()));
    // Ties the separately converted halves together: the public key must belong to the secret.
    EXPECT_EQ(converted->public_key, x25519::scalarmult_base(converted->secret_key));

    // The in-place conversion reads the 32 bytes as the Ed25519 seed.
    auto secret = x25519::SecretKey::from_slice(pair.secret_key().as_slice().first(32));
    ASSERT_TRUE(secret);
    x25519::convert_to_private_key(*secret);
    EXPECT_EQ(*secret, converted->secret_key);
  }
}

TEST(X25519, SharedSecretsCommute) {
  const KeyPair a = pair_of(5), b = pair_of(6);
  auto xa = x25519::into_x25519_keypair(a.public_key(), a.secret_key()).value();
  auto xb = x25519::into_x25519_keypair(b.public_key(), b.secret_key()).value();
  auto ab = x25519::scalarmult(xa.secret_key, xb.public_key);
  auto ba = x25519::scalarmult(xb.secret_key, xa.public_key);
  ASSERT_TRUE(ab && ba);
  // Each side combines its own secret with the other's public key and must reach the same value.
  EXPECT_EQ(*ab, *ba);
  // Rules out two outputs that agree merely because both are zero.
  EXPECT_FALSE(every_byte_zero(ab->as_slice()));
}

TEST(X25519, SmallOrderKeysGiveZeroAndFailTheExchange) {
  const auto pair = pair_of(8);
  const auto x = x25519::into_x25519_keypair(pair.public_key(), pair.secret_key()).value();
  EXPECT_FALSE(x25519::scalarmult(x.secret_key, x25519::PublicKey::zero()));

  // A 1 followed by zeros encodes the Ed25519 identity point, a small-order key that libsodium
  // refuses to convert.
  std::array<std::uint8_t, 32> identity{1};
  const x25519::PublicKey converted = x25519::into_x25519_public_key(tarvel_crypto::PublicKey(identity));
  EXPECT_TRUE(every_byte_zero(converted.as_slice()));
  // The refusal shows up as a zero key, and the exchange must then fail as it did for the explicit
  // zero key above.
  EXPECT_FALSE(x25519::scalarmult(x.secret_key, converted));
}

TEST(X25519, SlicesViewsAndWiping) {
  // 33 bytes is one too many for a key, and its first 31 are one too few.
  const tarvel_crypto::Bytes bytes(33, 0x42);
  EXPECT_FALSE(x25519::PublicKey::from_slice(ByteSpan(bytes).first(31)));
  EXPECT_FALSE(x25519::SecretKey::from_slice(bytes));
  const auto key = x25519::PublicKey::from_slice(ByteSpan(bytes).first(32)).value();
  EXPECT_EQ(key.prefix(4).size(), 4u);
  // The full length is the largest view allowed; one more panics.
  EXPECT_EQ(key.prefix(32).size(), 32u);
  EXPECT_THROW_MSG(key.prefix(33), tarvel::Panic, "X25519 key has 32 bytes; a view of 33 was asked for");

  KeyPair pair = pair_of(3);
  tarvel_crypto::SecretKey secret = pair.secret_key();
  // The secret is a by-value parameter, so moving it in empties the caller's object, which the
  // next line reads.
  auto converted = x25519::into_x25519_keypair(pair.public_key(), std::move(secret));
  EXPECT_TRUE(every_byte_zero(secret.as_slice()));  // NOLINT(bugprone-use-after-move): taken over and wiped
  EXPECT_EQ(x25519::debug_string(converted->secret_key), "SecretKey([hidden])");
  EXPECT_EQ(x25519::debug_string(key), "PublicKey(\"42424242...\")");
}

}  // namespace
