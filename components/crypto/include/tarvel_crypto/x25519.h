#pragma once
// X25519 keys for the encrypted peer handshake, converted from the node's
// Ed25519 keys.
//
// Both key types are 32 bytes held by value, compare in constant time and are
// wiped when released; they are distinct from the Ed25519 types of the same
// names. A refused Ed25519 public key converts to the all-zero X25519 key, and
// a Diffie-Hellman with that key then fails in `scalarmult`. Pure functions;
// any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarvel_crypto/bytes.h"
#include "tarvel_crypto/crypto.h"

namespace tarvel_crypto::x25519 {

inline constexpr std::size_t KEY_LENGTH = 32;

namespace detail {

class Access;

// The storage shared by both key types: 32 bytes, wiped when released.
class KeyBytes {
 public:
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = default;
  KeyBytes(KeyBytes&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  KeyBytes& operator=(const KeyBytes&) = default;
  KeyBytes& operator=(KeyBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~KeyBytes() { clear(); }

  // The whole key.
  ByteSpan as_slice() const& { return bytes_; }
  // Refused on a temporary: the result points into this object.
  ByteSpan as_slice() && = delete;
  // The first `n` bytes; stops the program (Panic) when n > 32.
  ByteSpan prefix(std::size_t n) const&;
  // Refused on a temporary: the result points into this object.
  ByteSpan prefix(std::size_t n) && = delete;

 protected:
  bool same_bytes(const KeyBytes& other) const {
    return tarvel_crypto::detail::equal_bytes(bytes_.data(), other.bytes_.data(), KEY_LENGTH);
  }
  void clear() noexcept { tarvel_crypto::detail::wipe(bytes_.data(), bytes_.size()); }
  std::array<std::uint8_t, KEY_LENGTH> bytes_{};

  friend class Access;
};

}  // namespace detail

// A Curve25519 point (u-coordinate).
class PublicKey : public detail::KeyBytes {
 public:
  static PublicKey zero() { return PublicKey(); }
  // The key of exactly 32 bytes; nothing for any other length.
  static std::optional<PublicKey> from_slice(ByteSpan bytes);
  bool operator==(const PublicKey& other) const { return same_bytes(other); }
};

// A Curve25519 scalar.
class SecretKey : public detail::KeyBytes {
 public:
  static SecretKey zero() { return SecretKey(); }
  static std::optional<SecretKey> from_slice(ByteSpan bytes);
  // Writable view, so that random bytes can be drawn into the key without a
  // copy elsewhere.
  std::span<std::uint8_t, KEY_LENGTH> as_mut_slice() { return bytes_; }
  bool operator==(const SecretKey& other) const { return same_bytes(other); }
};

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};

// The X25519 pair of an Ed25519 pair. `secret_key` is taken over and wiped
// when the call ends. Always present.
std::optional<KeyPair> into_x25519_keypair(const tarvel_crypto::PublicKey& public_key,
                                           tarvel_crypto::SecretKey secret_key);
// The X25519 form of an Ed25519 public key; 32 zero bytes for a key that is
// not a valid point or has small order.
PublicKey into_x25519_public_key(const tarvel_crypto::PublicKey& public_key);
// Replaces the 32 bytes of `key`, read as an Ed25519 seed, by the X25519
// scalar derived from them.
void convert_to_private_key(SecretKey& key);
// The public key of `secret_key`.
PublicKey scalarmult_base(const SecretKey& secret_key);

struct ScalarmultError {
  std::string_view message() const { return "X25519 scalar multiplication failed"; }
};
// The shared secret of `secret_key` and `public_key`; an error when the result
// would be all zeros (a public key of small order).
std::expected<PublicKey, ScalarmultError> scalarmult(const SecretKey& secret_key, const PublicKey& public_key);

// Debug forms: `PublicKey("01020304...")`; the secret key shows a placeholder.
std::string debug_string(const PublicKey& value);
std::string debug_string(const SecretKey& value);
std::ostream& operator<<(std::ostream& out, const PublicKey& value);
std::ostream& operator<<(std::ostream& out, const SecretKey& value);

}  // namespace tarvel_crypto::x25519
