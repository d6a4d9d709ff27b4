/*
 * Pins the libsodium-backed Noise primitives to known answers or to the same computation done
 * directly: an AEAD cipher, SHA-256 with HMAC, X25519, a random source and the resolver that hands
 * them out by name. Cipher and key-agreement objects hold a key that has to be set before use, and
 * the hash holds a running state that reading a result leaves alone. Misuse by the caller, such as
 * a missing key or a wrong buffer size, panics, while bad input from the other side comes back as
 * an empty or false result.
 */
#include "tarvel_node/transport/noise/sodium.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "tarvel_base/panic.h"
#include "tarvel_crypto/x25519.h"
#include "tarvel_testing/expect.h"
#include "tarvel_testing/hex.h"
#include "tarvel_testing/log_capture.h"

namespace tarvel_node {
namespace {

using tarvel_testing::hex;
using tarvel_testing::to_hex;
namespace x25519 = tarvel_crypto::x25519;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes bytes_of(ByteSpan s) { return Bytes(s.begin(), s.end()); }

Bytes key_00_to_1f() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Gives the cipher room for the 16-byte tag, then cuts the buffer to the length it reports: 5
// bytes of plaintext become 21.
Bytes encrypt(SodiumChaChaPoly& cipher, std::uint64_t nonce, ByteSpan plaintext) {
  Bytes out(plaintext.size() + 16);
  out.resize(cipher.encrypt(nonce, {}, plaintext, out));
  return out;
}

// Noise builds the 12-byte nonce from four zero bytes and the 64-bit counter, low byte first, so 1
// becomes 00000000 0100000000000000. An empty plaintext still gives the 16 bytes of the tag.
TEST(SodiumChaChaPoly, EncryptsWithTheNoiseNonceLayout) {
  struct Case {
    std::uint64_t nonce;
    std::string plaintext;
    std::string ciphertext;
  };
  const Case cases[] = {
      {0, "", "10324f800a160bd9a1794255be7ec29d"},
      {1, "", "a8d30d2553bfe08494e6aa8fd5b07296"},
      {1, "hello", "f7329f33dab0251d6127d1579180948721a20624aa"},
  };
  SodiumChaChaPoly cipher;
  cipher.set(key_00_to_1f());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce);
    EXPECT_EQ(to_hex(encrypt(cipher, c.nonce, text(c.plaintext))), to_hex(hex(c.ciphertext)));
    auto sealed = hex(c.ciphertext);
    Bytes opened(sealed.size());
    auto n = cipher.decrypt(c.nonce, {}, sealed, opened);
    ASSERT_TRUE(n.has_value());
    opened.resize(*n);
    EXPECT_EQ(opened, text(c.plaintext));
    // Any other nonce, associated data or a flipped bit does not open.
    EXPECT_FALSE(cipher.decrypt(c.nonce + 1, {}, sealed, opened).has_value());
    EXPECT_FALSE(cipher.decrypt(c.nonce, text("ad"), sealed, opened).has_value());
    // The last byte belongs to the tag. The flip is not undone, so this check has to come last.
    sealed.back() ^= 1;
    EXPECT_FALSE(cipher.decrypt(c.nonce, {}, sealed, opened).has_value());
  }
}

TEST(SodiumChaChaPoly, LastNonceIsFourZerosThenEightOnes) {
  // The same bytes as libsodium's AEAD with that nonce spelled out.
  SodiumChaChaPoly cipher;
  auto key = key_00_to_1f();
  cipher.set(key);
  auto ours = encrypt(cipher, std::numeric_limits<std::uint64_t>::max(), text("x"));
  auto nonce = hex("00000000 ffffffffffffffff");
  Bytes expected(17);
  unsigned long long written = 0;
  Bytes plain = text("x");
  crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), &written, plain.data(), plain.size(), nullptr, 0,
                                            nullptr, nonce.data(), key.data());
  EXPECT_EQ(ours, expected);
}

TEST(SodiumChaChaPoly, RekeyAndShortCiphertext) {
  SodiumChaChaPoly cipher;
  cipher.set(key_00_to_1f());
  // By the Noise rule the new key is the first 32 bytes of 32 zero bytes encrypted under the old
  // key with the highest nonce. Equal ciphertexts below show that the cipher now holds the key
  // expected here.
  cipher.rekey();
  SodiumChaChaPoly expected;
  expected.set(hex("50835543a205b22c9323f2022bc4f67d838f90e61d5ccf33c4513e01f85b5042"));
  EXPECT_EQ(encrypt(cipher, 0, text("abc")), encrypt(expected, 0, text("abc")));

  // One byte less than the tag. Such input can come from the other side, so it is a failed
  // decryption and not a panic.
  Bytes short_ciphertext(15);
  Bytes out(16);
  EXPECT_FALSE(cipher.decrypt(0, {}, short_ciphertext, out).has_value());
}

TEST(SodiumChaChaPoly, StopsOnTheDefaultKeyAndShortBuffers) {
  SodiumChaChaPoly cipher;
  // Ample room, so that the first two panics can only be about the missing key.
  Bytes out(64);
  EXPECT_THROW_MSG(cipher.encrypt(0, {}, {}, out), tarvel::Panic,
                   "assertion failed: Can't encrypt with default key in SodiumChaChaPoly");
  EXPECT_THROW_MSG((void)cipher.decrypt(0, {}, Bytes(16), out), tarvel::Panic,
                   "assertion failed: Can't decrypt with default key in SodiumChaChaPoly");
  EXPECT_THROW((void)cipher.set(Bytes(31)), tarvel::Panic);
  cipher.set(key_00_to_1f());
  // One byte of plaintext needs 17 bytes with the tag, one more than this.
  Bytes small(16);
  EXPECT_THROW(cipher.encrypt(0, {}, text("a"), small), tarvel::Panic);
}

TEST(SodiumSha256, ResultFinalisesACopy) {
  SodiumSha256 hash;
  hash.input(text("abc"));
  Bytes first(32);
  Bytes second(32);
  hash.result(first);
  hash.result(second);
  EXPECT_EQ(to_hex(first), to_hex(hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")));
  EXPECT_EQ(first, second);
  // Input goes on after a result; reset starts over.
  hash.input(text("d"));
  // The first two results did not end the state, so this gives the digest of abcd, not of d alone.
  hash.result(second);
  EXPECT_EQ(second, bytes_of(tarvel_crypto::hash(text("abcd")).as_bytes()));
  hash.reset();
  hash.result(second);
  EXPECT_EQ(second, bytes_of(tarvel_crypto::hash({}).as_bytes()));
  Bytes short_out(31);
  EXPECT_THROW(hash.result(short_out), tarvel::Panic);
}

TEST(SodiumSha256, Hmac) {
  struct Case {
    Bytes key;
    Bytes data;
    std::string mac;
  };
  const Case cases[] = {
      // RFC 4231, cases 2 and 1.
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0x0b), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      // A key of exactly one block is used as it is.
      {Bytes(64, 0xaa), text("x"), ""},
  };
  for (const auto& c : cases) {
    SodiumSha256 hash;
    Bytes mac(32);
    hash.hmac(c.key, c.data, mac);
    if (!c.mac.empty()) {
      EXPECT_EQ(to_hex(mac), to_hex(hex(c.mac)));
    }
    // The state is left holding the outer hash: its result is the MAC.
    Bytes state(32);
    hash.result(state);
    EXPECT_EQ(state, mac);
  }
  SodiumSha256 hash;
  Bytes mac(32);
  // One byte over the block size. General HMAC would hash such a key first; here it is refused.
  EXPECT_THROW(hash.hmac(Bytes(65), text("x"), mac), tarvel::Panic);
}

TEST(SodiumDh25519, Rfc7748KeysAndSharedSecret) {
  SodiumDh25519 dh;
  // Setting the private key also derives the public key, which the next check reads back.
  dh.set(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(to_hex(bytes_of(dh.pubkey())),
            to_hex(hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  Bytes shared(32);
  ASSERT_TRUE(dh.dh(hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"), shared));
  EXPECT_EQ(to_hex(shared), to_hex(hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")));
}

TEST(SodiumDh25519, LowOrderRemoteKeyFailsAndIsLogged) {
  tarvel_testing::LogCapture capture({"tarvel_node::noise"}, spdlog::level::err);
  SodiumDh25519 dh;
  dh.set(Bytes(32, 0x11));
  Bytes shared(32, 0xee);
  // The all-zero point is of low order: every private key gives the same all-zero secret with it,
  // so the result is refused instead of used.
  EXPECT_FALSE(dh.dh(Bytes(32, 0), shared));
  std::string zeros = "[0";
  for (int i = 1; i < 32; ++i) zeros += ", 0";
  zeros += "]";
  EXPECT_EQ(capture.texts("error"), std::vector<std::string>{"Can't calculate dh, public key " + zeros});
}

TEST(SodiumDh25519, Stops) {
  SodiumDh25519 dh;
  Bytes shared(32);
  EXPECT_THROW_MSG((void)dh.dh(Bytes(32, 9), shared), tarvel::Panic,
                   "assertion failed: Private key for SodiumDh25519 is not set.");
  for (std::size_t size : {0, 31, 33, 64}) {
    EXPECT_THROW_MSG(dh.set(Bytes(size, 1)), tarvel::Panic, "Can't construct private key for Dh25519");
  }
  dh.set(Bytes(32, 1));
  EXPECT_THROW((void)dh.dh(Bytes(31, 9), shared), tarvel::Panic);
  Bytes short_out(31);
  EXPECT_THROW((void)dh.dh(Bytes(32, 9), short_out), tarvel::Panic);
}

TEST(SodiumDh25519, GenerateConvertsASeedAndGivesFreshPairs) {
  // A random source that hands out a fixed seed shows the conversion.
  struct FixedRandom final : NoiseRandom {
    // Only this method matters: a `generate` that drew its seed from another one would not give
    // the key expected below.
    void fill_bytes(MutableByteSpan out) override { std::fill(out.begin(), out.end(), 0x07); }
    std::uint32_t next_u32() override { return 0; }
    std::uint64_t next_u64() override { return 0; }
    bool try_fill_bytes(MutableByteSpan) override { return false; }
  } fixed;
  SodiumDh25519 dh;
  dh.generate(fixed);
  x25519::SecretKey seed = *x25519::SecretKey::from_slice(Bytes(32, 0x07));
  x25519::convert_to_private_key(seed);
  EXPECT_EQ(bytes_of(dh.privkey()), bytes_of(seed.as_slice()));

  SodiumRandom random;
  SodiumDh25519 a;
  SodiumDh25519 b;
  a.generate(random);
  b.generate(random);
  EXPECT_NE(bytes_of(a.privkey()), bytes_of(b.privkey()));
  for (auto* pair : {&dh, &a, &b}) {
    // The public key is computed again from the private one, so a pair whose halves do not match
    // is caught for the fixed and the random seeds alike.
    auto expected = x25519::scalarmult_base(*x25519::SecretKey::from_slice(pair->privkey()));
    EXPECT_EQ(bytes_of(pair->pubkey()), bytes_of(expected.as_slice()));
  }
}

TEST(SodiumRandom, FillsBytesAndRefusesTheRest) {
  SodiumRandom random;
  Bytes a(32);
  Bytes b(32);
  random.fill_bytes(a);
  random.fill_bytes(b);
  EXPECT_NE(a, b);
  // Randomness is given out only through `fill_bytes`; the other three methods panic, even the one
  // that could report a failure by returning false.
  EXPECT_THROW((void)random.next_u32(), tarvel::Panic);
  EXPECT_THROW((void)random.next_u64(), tarvel::Panic);
  EXPECT_THROW((void)random.try_fill_bytes(a), tarvel::Panic);
}

TEST(SodiumResolver, ResolvesItsThreeNamesOnly) {
  SodiumResolver resolver;
  // Kept alive for the whole test: the later comparison of addresses would mean nothing if this
  // object were gone and its memory reused.
  auto dh = resolver.resolve_dh("25519");
  auto hash = resolver.resolve_hash("SHA256");
  auto cipher = resolver.resolve_cipher("ChaChaPoly");
  ASSERT_TRUE(dh && hash && cipher);
  EXPECT_EQ(dh->name(), "25519");
  EXPECT_EQ(dh->pub_len(), 32u);
  EXPECT_EQ(hash->name(), "SHA256");
  EXPECT_EQ(hash->block_len(), 64u);
  EXPECT_EQ(hash->hash_len(), 32u);
  EXPECT_EQ(cipher->name(), "ChaChaPoly");
  EXPECT_NE(resolver.resolve_rng(), nullptr);
  // Fresh objects each time.
  EXPECT_NE(resolver.resolve_dh("25519").get(), dh.get());
  // Matching is exact, down to upper and lower case, and an unknown name gives null, not a panic.
  for (std::string_view other : {"448", "AESGCM", "BLAKE2s", "SHA512", "", "sha256", "chachapoly"}) {
    EXPECT_EQ(resolver.resolve_dh(other), nullptr) << other;
    EXPECT_EQ(resolver.resolve_hash(other), nullptr) << other;
    EXPECT_EQ(resolver.resolve_cipher(other), nullptr) << other;
  }
}

}  // namespace
}  // namespace tarvel_node
