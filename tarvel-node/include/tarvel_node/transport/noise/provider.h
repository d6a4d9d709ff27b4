#pragma once
// The cryptographic functions the Noise engine runs on: a random source, a
// Diffie-Hellman function, a cipher and a hash, each resolved by its name in
// the protocol name ("25519", "ChaChaPoly", "SHA256").
//
// The engine owns every object a resolver gives it and uses it from one
// thread at a time. Operations that only a wrong use by the engine can reach
// (a buffer too short, a key never set) stop the program with
// `tarvel::Panic`; what a peer can cause (a refused Diffie-Hellman result, a
// ciphertext that does not open) is reported as a failure.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "tarvel_crypto/bytes.h"

namespace tarvel_node {

using tarvel_crypto::Bytes;
using tarvel_crypto::ByteSpan;
using MutableByteSpan = std::span<std::uint8_t>;

// A cryptographically secure random source.
class NoiseRandom {
 public:
  virtual ~NoiseRandom() = default;
  // Fills `out` with random bytes.
  virtual void fill_bytes(MutableByteSpan out) = 0;
  // The remaining operations of a random source; the engine never calls them.
  virtual std::uint32_t next_u32() = 0;
  virtual std::uint64_t next_u64() = 0;
  virtual bool try_fill_bytes(MutableByteSpan out) = 0;
};

// A Diffie-Hellman key pair and its function.
class NoiseDh {
 public:
  virtual ~NoiseDh() = default;
  virtual std::string_view name() const = 0;
  // Length of a public key; private keys have the same length here.
  virtual std::size_t pub_len() const = 0;
  // Replaces the private key (wiping the old one) and derives the public key.
  virtual void set(ByteSpan private_key) = 0;
  // A fresh key pair drawn from `random`.
  virtual void generate(NoiseRandom& random) = 0;
  virtual ByteSpan pubkey() const = 0;
  virtual ByteSpan privkey() const = 0;
  // Writes the shared secret with `remote_public` into the first `pub_len`
  // bytes of `out`; false when the function refuses the remote key.
  virtual bool dh(ByteSpan remote_public, MutableByteSpan out) = 0;
};

// An AEAD cipher keyed with 32 bytes.
class NoiseCipher {
 public:
  virtual ~NoiseCipher() = default;
  virtual std::string_view name() const = 0;
  // Takes the first 32 bytes of `key` as the key, wiping the old one.
  virtual void set(ByteSpan key) = 0;
  // Writes the ciphertext and tag of `plaintext` into `out`; its length.
  virtual std::size_t encrypt(std::uint64_t nonce, ByteSpan ad, ByteSpan plaintext, MutableByteSpan out) = 0;
  // Writes the plaintext of `ciphertext` into `out`; nothing when the tag
  // does not verify or the ciphertext is shorter than it.
  virtual std::optional<std::size_t> decrypt(std::uint64_t nonce, ByteSpan ad, ByteSpan ciphertext,
                                             MutableByteSpan out) = 0;
  // Replaces the key by one derived from it.
  virtual void rekey() = 0;
};

// An incremental hash with HMAC over it.
class NoiseHash {
 public:
  virtual ~NoiseHash() = default;
  virtual std::string_view name() const = 0;
  virtual std::size_t block_len() const = 0;
  virtual std::size_t hash_len() const = 0;
  // Starts a new hash.
  virtual void reset() = 0;
  virtual void input(ByteSpan data) = 0;
  // Writes the digest of everything input since `reset` into the first
  // `hash_len` bytes of `out`; the state is kept, so input may go on.
  virtual void result(MutableByteSpan out) = 0;
  // Writes HMAC(key, data) into the first `hash_len` bytes of `out`; this
  // resets the object's own state.
  virtual void hmac(ByteSpan key, ByteSpan data, MutableByteSpan out) = 0;
};

// Gives fresh objects by name; nothing for a name it does not know.
class CryptoResolver {
 public:
  virtual ~CryptoResolver() = default;
  virtual std::unique_ptr<NoiseRandom> resolve_rng() = 0;
  virtual std::unique_ptr<NoiseDh> resolve_dh(std::string_view name) = 0;
  virtual std::unique_ptr<NoiseHash> resolve_hash(std::string_view name) = 0;
  virtual std::unique_ptr<NoiseCipher> resolve_cipher(std::string_view name) = 0;
};

}  // namespace tarvel_node
