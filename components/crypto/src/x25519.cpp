/*
 * Turns Ed25519 keys into X25519 keys and runs the X25519 key exchange, with libsodium doing the
 * curve arithmetic. Key objects are created first and then filled through Access, so the bytes
 * land directly in the object being returned. The public and secret conversions agree: multiplying
 * the base point by a converted secret gives the converted public key. Printing a secret key
 * yields a fixed text.
 */
#include "tarvel_crypto/x25519.h"

#include <cstring>
#include <ostream>

#include <fmt/format.h>
#include <sodium.h>

#include "tarvel_base/panic.h"

namespace tarvel_crypto::x25519 {
namespace detail {

// Writable access to the key bytes for this file's conversions.
class Access {
 public:
  static std::uint8_t* bytes(KeyBytes& key) { return key.bytes_.data(); }
};

// The view borrows the key's own storage and must not outlive it. Lengths from 0 to KEY_LENGTH are
// accepted; a larger one panics.
ByteSpan KeyBytes::prefix(std::size_t n) const& {
  if (n > KEY_LENGTH) {
    tarvel::panic(fmt::format("X25519 key has {} bytes; a view of {} was asked for", KEY_LENGTH, n));
  }
  return ByteSpan(bytes_).first(n);
}

}  // namespace detail

namespace {

template <typename T>
std::optional<T> from_exact_slice(ByteSpan bytes) {
  // The copy below takes a fixed KEY_LENGTH bytes, so a shorter slice must be turned away first.
  if (bytes.size() != KEY_LENGTH) return std::nullopt;
  // Constructing in place lets the bytes go straight into the result, with no temporary key
  // holding a copy of a secret.
  std::optional<T> key(std::in_place);
  std::memcpy(detail::Access::bytes(*key), bytes.data(), KEY_LENGTH);
  return key;
}

// libsodium reads only the first 32 bytes (the seed) of an Ed25519 secret key.
void secret_to_curve(std::uint8_t* out, const std::uint8_t* ed25519_secret) {
  crypto_sign_ed25519_sk_to_curve25519(out, ed25519_secret);
}

}  // namespace

std::optional<PublicKey> PublicKey::from_slice(ByteSpan bytes) { return from_exact_slice<PublicKey>(bytes); }
std::optional<SecretKey> SecretKey::from_slice(ByteSpan bytes) { return from_exact_slice<SecretKey>(bytes); }

std::optional<KeyPair> into_x25519_keypair(const tarvel_crypto::PublicKey& public_key,
                                           tarvel_crypto::SecretKey secret_key) {
  KeyPair pair{into_x25519_public_key(public_key), SecretKey()};
  secret_to_curve(detail::Access::bytes(pair.secret_key), secret_key.as_slice().data());
  return pair;  // `secret_key` is wiped as it goes out of scope
}

PublicKey into_x25519_public_key(const tarvel_crypto::PublicKey& public_key) {
  // libsodium leaves the output untouched when it refuses a key: start from
  // zeros so that a refusal gives the all-zero key.
  PublicKey out;
  // The caller sees a refusal as an all-zero key rather than an error; scalarmult then fails when
  // given that key.
  if (crypto_sign_ed25519_pk_to_curve25519(detail::Access::bytes(out), public_key.as_slice().data()) != 0) {
    tarvel_crypto::detail::wipe(detail::Access::bytes(out), KEY_LENGTH);
  }
  return out;
}

// Replaces an Ed25519 seed with its X25519 scalar. The derivation hashes its input, so a second
// call on the same key yields a different, unrelated scalar.
void convert_to_private_key(SecretKey& key) {
  // The seed is placed in a buffer of full Ed25519 secret-key size; the second half stays zero.
  std::array<std::uint8_t, 64> ed25519_secret{};
  std::array<std::uint8_t, KEY_LENGTH> scalar{};
  std::memcpy(ed25519_secret.data(), detail::Access::bytes(key), KEY_LENGTH);
  secret_to_curve(scalar.data(), ed25519_secret.data());
  std::memcpy(detail::Access::bytes(key), scalar.data(), KEY_LENGTH);
  // Both buffers hold secret material, and they can be cleared only after the result is copied
  // back.
  tarvel_crypto::detail::wipe(ed25519_secret.data(), ed25519_secret.size());
  tarvel_crypto::detail::wipe(scalar.data(), scalar.size());
}

PublicKey scalarmult_base(const SecretKey& secret_key) {
  PublicKey out;
  (void)!crypto_scalarmult_curve25519_base(detail::Access::bytes(out), secret_key.as_slice().data());
  return out;
}

std::expected<PublicKey, ScalarmultError> scalarmult(const SecretKey& secret_key, const PublicKey& public_key) {
  PublicKey out;
  // libsodium reports failure when the shared result is all zeros, as small-order public keys
  // cause; that becomes an error instead of a predictable secret.
  if (crypto_scalarmult_curve25519(detail::Access::bytes(out), secret_key.as_slice().data(),
                                   public_key.as_slice().data()) != 0) {
    return std::unexpected(ScalarmultError{});
  }
  return out;
}

std::string debug_string(const PublicKey& value) {
  std::string out = "PublicKey(\"";
  write_short_hex(out, value.as_slice());
  out += "\")";
  return out;
}

std::string debug_string(const SecretKey&) { return "SecretKey([hidden])"; }

std::ostream& operator<<(std::ostream& out, const PublicKey& value) { return out << debug_string(value); }
std::ostream& operator<<(std::ostream& out, const SecretKey& value) { return out << debug_string(value); }

}  // namespace tarvel_crypto::x25519
