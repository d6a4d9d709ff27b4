#pragma once
// The system's cryptographic values: SHA-256 hashes, Ed25519 keys, seeds and
// signatures, with hashing, signing and verifying.
//
// Every value is a fixed-size byte array held by value; hashing, signing,
// verifying and comparing allocate nothing. Equality compares every byte in
// constant time. `SecretKey` and `Seed` wipe their bytes when released (moved
// from objects included) and have no text writer: their debug forms show no
// key byte. All functions are pure and safe on any thread once `init` has run
// (see "tarvel_crypto/init.h").
//
// Text forms: `to_hex` and the display form (fmt "{}") of `Hash` and
// `PublicKey` are lower-case hex; `from_hex` reads either case for every
// type. JSON and TOML read through the record-reading module ("Invalid hex"
// for any bad text, "expecting str." for a value of another kind); JSON writes
// through nlohmann's `to_json` for `Hash`, `PublicKey` and `Signature`.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>
#include <openssl/sha.h>

#include "tarvel_crypto/bytes.h"
#include "tarvel_crypto/hex.h"

namespace tarvel_records {
struct Node;
class Error;
}  // namespace tarvel_records

namespace tarvel_crypto {

inline constexpr std::size_t HASH_SIZE = 32;
inline constexpr std::size_t PUBLIC_KEY_LENGTH = 32;
inline constexpr std::size_t SECRET_KEY_LENGTH = 64;
inline constexpr std::size_t SIGNATURE_LENGTH = 64;
inline constexpr std::size_t SEED_LENGTH = 32;

class Hash;
class SecretKey;
inline Hash hash(ByteSpan data);

namespace detail {
// Constant-time comparison (sodium_memcmp).
bool equal_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept;
// Overwrites with zeros in a way the compiler keeps (sodium_memzero).
void wipe(void* data, std::size_t n) noexcept;
}  // namespace detail

// Fixed-size scratch space for secret bytes (derived keys, shared secrets)
// that wipes itself when released; never copied or moved.
template <std::size_t N>
struct SecretBuffer {
  std::array<std::uint8_t, N> bytes{};
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { detail::wipe(bytes.data(), bytes.size()); }
  std::uint8_t* data() & { return bytes.data(); }
  const std::uint8_t* data() const& { return bytes.data(); }
  // Refused on a temporary: the result points into this object.
  const std::uint8_t* data() && = delete;
};

// A SHA-256 digest. Defaults to zeros; ordered by unsigned bytes.
class Hash {
 public:
  Hash() = default;
  explicit Hash(const std::array<std::uint8_t, HASH_SIZE>& bytes) : bytes_(bytes) {}

  static Hash zero() { return Hash(); }
  // The value of exactly 32 bytes; nothing for any other length.
  static std::optional<Hash> from_slice(ByteSpan bytes);
  static std::expected<Hash, HexError> from_hex(std::string_view text);

  std::array<std::uint8_t, HASH_SIZE> as_bytes() const { return bytes_; }
  ByteSpan as_slice() const& { return bytes_; }
  // Refused on a temporary: the result points into this object.
  ByteSpan as_slice() && = delete;
  std::string to_hex() const { return hex_encode(bytes_); }

  bool operator==(const Hash& other) const { return detail::equal_bytes(bytes_.data(), other.bytes_.data(), HASH_SIZE); }
  std::strong_ordering operator<=>(const Hash& other) const;

 private:
  friend inline Hash hash(ByteSpan data);
  friend class HashStream;
  std::array<std::uint8_t, HASH_SIZE> bytes_{};
};

// An Ed25519 public key. Defaults to zeros; ordered by unsigned bytes.
class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(const std::array<std::uint8_t, PUBLIC_KEY_LENGTH>& bytes) : bytes_(bytes) {}

  static PublicKey zero() { return PublicKey(); }
  static std::optional<PublicKey> from_slice(ByteSpan bytes);
  static std::expected<PublicKey, HexError> from_hex(std::string_view text);

  std::array<std::uint8_t, PUBLIC_KEY_LENGTH> as_bytes() const { return bytes_; }
  ByteSpan as_slice() const& { return bytes_; }
  // Refused on a temporary: the result points into this object.
  ByteSpan as_slice() && = delete;
  std::string to_hex() const { return hex_encode(bytes_); }

  bool operator==(const PublicKey& other) const {
    return detail::equal_bytes(bytes_.data(), other.bytes_.data(), PUBLIC_KEY_LENGTH);
  }
  std::strong_ordering operator<=>(const PublicKey& other) const;

 private:
  std::array<std::uint8_t, PUBLIC_KEY_LENGTH> bytes_{};
};

// A detached Ed25519 signature. The default value (zeros) exists only so that
// records holding a signature can be built field by field.
class Signature {
 public:
  Signature() = default;

  static std::optional<Signature> from_slice(ByteSpan bytes);
  static std::expected<Signature, HexError> from_hex(std::string_view text);

  ByteSpan as_slice() const& { return bytes_; }
  // Refused on a temporary: the result points into this object.
  ByteSpan as_slice() && = delete;

  bool operator==(const Signature& other) const {
    return detail::equal_bytes(bytes_.data(), other.bytes_.data(), SIGNATURE_LENGTH);
  }

 private:
  friend Signature sign(ByteSpan data, const SecretKey& secret_key);
  std::array<std::uint8_t, SIGNATURE_LENGTH> bytes_{};
};

// An Ed25519 secret key: the 32-byte seed followed by the 32-byte public key.
// Copies are independent; every copy is wiped when released.
class SecretKey {
 public:
  SecretKey() = default;  // zeros, until assigned
  SecretKey(const SecretKey& other) = default;
  SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  SecretKey& operator=(const SecretKey& other) = default;
  SecretKey& operator=(SecretKey&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~SecretKey() { clear(); }

  static std::optional<SecretKey> from_slice(ByteSpan bytes);
  static std::expected<SecretKey, HexError> from_hex(std::string_view text);

  ByteSpan as_slice() const& { return bytes_; }
  // Refused on a temporary: the result points into this object.
  ByteSpan as_slice() && = delete;

  bool operator==(const SecretKey& other) const {
    return detail::equal_bytes(bytes_.data(), other.bytes_.data(), SECRET_KEY_LENGTH);
  }

 private:
  friend class KeyPair;
  void clear() noexcept { detail::wipe(bytes_.data(), bytes_.size()); }
  std::array<std::uint8_t, SECRET_KEY_LENGTH> bytes_{};
};

// The seed of an Ed25519 key pair. Defaults to zeros; wiped when released.
class Seed {
 public:
  Seed() = default;
  explicit Seed(const std::array<std::uint8_t, SEED_LENGTH>& bytes) : bytes_(bytes) {}
  Seed(const Seed& other) = default;
  Seed(Seed&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  Seed& operator=(const Seed& other) = default;
  Seed& operator=(Seed&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~Seed() { clear(); }

  static Seed zero() { return Seed(); }
  static std::expected<Seed, HexError> from_hex(std::string_view text);

  ByteSpan as_slice() const& { return bytes_; }
  // Refused on a temporary: the result points into this object.
  ByteSpan as_slice() && = delete;

  bool operator==(const Seed& other) const { return detail::equal_bytes(bytes_.data(), other.bytes_.data(), SEED_LENGTH); }

 private:
  void clear() noexcept { detail::wipe(bytes_.data(), bytes_.size()); }
  std::array<std::uint8_t, SEED_LENGTH> bytes_{};
};

// An Ed25519 key pair: the public key, then the secret key.
class KeyPair {
 public:
  KeyPair(const PublicKey& public_key, const SecretKey& secret_key)
      : public_key_(public_key), secret_key_(secret_key) {}

  // The deterministic key pair of `seed`; its secret key is seed ‖ public key.
  static KeyPair from_seed(const Seed& seed);

  PublicKey public_key() const { return public_key_; }
  const SecretKey& secret_key() const& { return secret_key_; }
  // Refused on a temporary: the result points into this object.
  const SecretKey& secret_key() && = delete;

  bool operator==(const KeyPair&) const = default;

 private:
  KeyPair() = default;
  PublicKey public_key_;
  SecretKey secret_key_;
};

// SHA-256 comes from OpenSSL's libcrypto, several times faster than
// libsodium's on processors with SHA extensions (same digests). Hashing is
// the storage engine's hot path, so these calls are inline: an out-of-line
// wrapper alone costs about a tenth on small inputs. OpenSSL 3 marks the
// low-level SHA-256 calls deprecated in favour of EVP, whose per-call lookup
// would cost most of the gain.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// An incremental SHA-256 computation: feeding c1, c2, ... gives the digest of
// their concatenation. Owned by the thread that feeds it.
class HashStream {
 public:
  HashStream() { SHA256_Init(&state_); }
  HashStream& update(ByteSpan data) & {
    SHA256_Update(&state_, data.data(), data.size());
    return *this;
  }
  HashStream&& update(ByteSpan data) && { return std::move(update(data)); }
  // Consumes the stream.
  Hash hash() && {
    Hash digest;
    SHA256_Final(digest.bytes_.data(), &state_);
    return digest;
  }

 private:
  SHA256_CTX state_;
};

// SHA-256 of `data`.
inline Hash hash(ByteSpan data) {
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, data.data(), data.size());
  Hash digest;
  SHA256_Final(digest.bytes_.data(), &context);
  return digest;
}

#pragma GCC diagnostic pop
// The detached Ed25519 signature of `data`.
Signature sign(ByteSpan data, const SecretKey& secret_key);
// True exactly when `signature` is a valid signature of `data` by `public_key`.
bool verify(const Signature& signature, ByteSpan data, const PublicKey& public_key);

// Debug forms: `Hash("01020304...")`, `PublicKey(...)`, `Signature(...)`,
// `Seed(...)`/`SecretKey(...)` with a placeholder, and
// `KeyPair { public_key: ..., secret_key: ... }`. Streams write the same.
std::string debug_string(const Hash& value);
std::string debug_string(const PublicKey& value);
std::string debug_string(const Signature& value);
std::string debug_string(const SecretKey& value);
std::string debug_string(const Seed& value);
std::string debug_string(const KeyPair& value);
// The multi-line form of a public key's debug text inside a record printed
// at `level`: "PublicKey(", the quoted short text on a line of its own four
// spaces a level deeper and followed by a comma, then ")" at `level`.
std::string pretty_debug_string(const PublicKey& value, std::size_t level);
std::ostream& operator<<(std::ostream& out, const Hash& value);
std::ostream& operator<<(std::ostream& out, const PublicKey& value);
std::ostream& operator<<(std::ostream& out, const Signature& value);
std::ostream& operator<<(std::ostream& out, const SecretKey& value);
std::ostream& operator<<(std::ostream& out, const Seed& value);
std::ostream& operator<<(std::ostream& out, const KeyPair& value);

// Readers of the record-reading module (a hex string).
std::expected<Hash, tarvel_records::Error> read_value(const tarvel_records::Node& node, std::type_identity<Hash>);
std::expected<PublicKey, tarvel_records::Error> read_value(const tarvel_records::Node& node,
                                                           std::type_identity<PublicKey>);
std::expected<Signature, tarvel_records::Error> read_value(const tarvel_records::Node& node,
                                                           std::type_identity<Signature>);
std::expected<SecretKey, tarvel_records::Error> read_value(const tarvel_records::Node& node,
                                                           std::type_identity<SecretKey>);
std::expected<Seed, tarvel_records::Error> read_value(const tarvel_records::Node& node, std::type_identity<Seed>);

// nlohmann JSON writers (lower-case hex strings); no writer exists for
// secrets.
template <typename Json>
void to_json(Json& json, const Hash& value) {
  json = value.to_hex();
}
template <typename Json>
void to_json(Json& json, const PublicKey& value) {
  json = value.to_hex();
}
template <typename Json>
void to_json(Json& json, const Signature& value) {
  json = hex_encode(value.as_slice());
}

}  // namespace tarvel_crypto

template <>
struct std::hash<tarvel_crypto::Hash> {
  std::size_t operator()(const tarvel_crypto::Hash& value) const noexcept;
};

template <>
struct std::hash<tarvel_crypto::PublicKey> {
  std::size_t operator()(const tarvel_crypto::PublicKey& value) const noexcept;
};

// Display form: the full lower-case hex.
template <>
struct fmt::formatter<tarvel_crypto::Hash> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const tarvel_crypto::Hash& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(value.to_hex(), ctx);
  }
};

template <>
struct fmt::formatter<tarvel_crypto::PublicKey> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const tarvel_crypto::PublicKey& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(value.to_hex(), ctx);
  }
};
