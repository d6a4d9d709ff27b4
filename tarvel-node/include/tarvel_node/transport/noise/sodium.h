#pragma once
// The node's crypto provider for Noise: X25519, ChaCha20-Poly1305 (IETF) and
// SHA-256, with randomness from libsodium.
//
// `SodiumResolver` gives a fresh object per request. Secrets (the
// Diffie-Hellman private key, the cipher key, HMAC pads and intermediate
// digests) are wiped when replaced or released. Each object belongs to one
// Noise state and is used from one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tarvel_crypto/crypto.h"
#include "tarvel_crypto/x25519.h"
#include "tarvel_node/transport/noise/provider.h"

namespace tarvel_node {

// Random bytes from libsodium's generator. Only `fill_bytes` is supported;
// the other operations stop the program.
class SodiumRandom final : public NoiseRandom {
 public:
  void fill_bytes(MutableByteSpan out) override;
  std::uint32_t next_u32() override;
  std::uint64_t next_u64() override;
  bool try_fill_bytes(MutableByteSpan out) override;
};

// X25519. Both keys start all zero; `dh` with an unset private key stops.
class SodiumDh25519 final : public NoiseDh {
 public:
  std::string_view name() const override { return "25519"; }
  std::size_t pub_len() const override { return tarvel_crypto::x25519::KEY_LENGTH; }
  // Exactly 32 bytes, else stops with "Can't construct private key for Dh25519".
  void set(ByteSpan private_key) override;
  // Reads 32 random bytes as an Ed25519 seed and sets its X25519 scalar.
  void generate(NoiseRandom& random) override;
  ByteSpan pubkey() const override { return public_key_.as_slice(); }
  ByteSpan privkey() const override { return private_key_.as_slice(); }
  // A low-order remote key is logged at error level and refused.
  bool dh(ByteSpan remote_public, MutableByteSpan out) override;

 private:
  tarvel_crypto::x25519::SecretKey private_key_;
  tarvel_crypto::x25519::PublicKey public_key_;
};

// ChaCha20-Poly1305 (IETF) with the nonce 4 zero bytes ‖ LE64(counter).
// Encrypting or decrypting with the all-zero key stops the program.
class SodiumChaChaPoly final : public NoiseCipher {
 public:
  SodiumChaChaPoly() = default;
  SodiumChaChaPoly(const SodiumChaChaPoly&) = delete;
  SodiumChaChaPoly& operator=(const SodiumChaChaPoly&) = delete;
  ~SodiumChaChaPoly() override;

  std::string_view name() const override { return "ChaChaPoly"; }
  void set(ByteSpan key) override;
  std::size_t encrypt(std::uint64_t nonce, ByteSpan ad, ByteSpan plaintext, MutableByteSpan out) override;
  std::optional<std::size_t> decrypt(std::uint64_t nonce, ByteSpan ad, ByteSpan ciphertext,
                                     MutableByteSpan out) override;
  // The key becomes the first 32 bytes of ENCRYPT(2^64 - 1, "", 32 zeros).
  void rekey() override;

 private:
  std::array<std::uint8_t, 32> key_{};
};

// SHA-256 through the crypto component's hashing, with HMAC-SHA-256.
class SodiumSha256 final : public NoiseHash {
 public:
  SodiumSha256() = default;
  SodiumSha256(const SodiumSha256&) = delete;
  SodiumSha256& operator=(const SodiumSha256&) = delete;
  ~SodiumSha256() override;

  std::string_view name() const override { return "SHA256"; }
  std::size_t block_len() const override { return 64; }
  std::size_t hash_len() const override { return tarvel_crypto::HASH_SIZE; }
  void reset() override;
  void input(ByteSpan data) override;
  // Finalises a copy of the state.
  void result(MutableByteSpan out) override;
  // A key longer than 64 bytes stops the program. Leaves the state holding
  // the outer hash.
  void hmac(ByteSpan key, ByteSpan data, MutableByteSpan out) override;

 private:
  tarvel_crypto::HashStream state_;
};

// Resolves "25519", "ChaChaPoly" and "SHA256"; nothing for other names.
class SodiumResolver : public CryptoResolver {
 public:
  std::unique_ptr<NoiseRandom> resolve_rng() override;
  std::unique_ptr<NoiseDh> resolve_dh(std::string_view name) override;
  std::unique_ptr<NoiseHash> resolve_hash(std::string_view name) override;
  std::unique_ptr<NoiseCipher> resolve_cipher(std::string_view name) override;
};

}  // namespace tarvel_node
