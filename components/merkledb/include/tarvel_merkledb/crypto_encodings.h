/*
 * Lets hashes and public keys serve as index keys and values, and hashes also as state attributes,
 * by specialising the engine's codec templates. Writing copies the raw bytes with no length prefix
 * or tag: keys go into a buffer the caller has sized, values into a new vector, attributes onto
 * the end of an existing one. Reading goes through the type's `from_slice`, whose empty result is
 * the only length check.
 */
#pragma once
// Byte forms of `Hash` and `PublicKey` as keys, values and state attributes:
// their 32 bytes. A stored key of another length stops the program; a value
// or attribute of another length is an error value.

#include <cstring>

#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/keys.h"
#include "tarvel_merkledb/values.h"
#include "tarvel_merkledb/views/metadata.h"

namespace tarvel_merkledb {

namespace detail {
// `N` must equal the length of `T::as_slice()`: `write` copies `N` bytes from it without comparing
// the two.
template <typename T, std::size_t N>
struct FixedCryptoKeyCodec {
  using Owned = T;
  static constexpr std::size_t size(const T&) { return N; }
  static std::size_t write(const T& key, std::span<std::uint8_t> out) {
    // Comes before the copy because `memcpy` has no bound of its own.
    check_key_buffer(out.size(), N);
    ByteSpan bytes = key.as_slice();
    std::memcpy(out.data(), bytes.data(), N);
    return N;
  }
  static T read(ByteSpan in) {
    auto value = T::from_slice(in);
    // Must not return, since the next line dereferences `value`.
    if (!value) bad_fixed_key_length(N, in.size());
    return *value;
  }
};
}  // namespace detail

template <>
struct KeyCodec<tarvel_crypto::Hash> : detail::FixedCryptoKeyCodec<tarvel_crypto::Hash, 32> {};
template <>
struct KeyCodec<tarvel_crypto::PublicKey> : detail::FixedCryptoKeyCodec<tarvel_crypto::PublicKey, 32> {};

template <>
struct ValueCodec<tarvel_crypto::Hash> {
  static Bytes to_bytes(const tarvel_crypto::Hash& value) {
    ByteSpan bytes = value.as_slice();
    return Bytes(bytes.begin(), bytes.end());
  }
  static std::expected<tarvel_crypto::Hash, ValueError> from_bytes(ByteSpan in) {
    auto value = tarvel_crypto::Hash::from_slice(in);
    if (!value) return std::unexpected(ValueError{"Unable to decode Hash from bytes: buffer size does not match"});
    return *value;
  }
};

template <>
struct ValueCodec<tarvel_crypto::PublicKey> {
  static Bytes to_bytes(const tarvel_crypto::PublicKey& value) {
    ByteSpan bytes = value.as_slice();
    return Bytes(bytes.begin(), bytes.end());
  }
  static std::expected<tarvel_crypto::PublicKey, ValueError> from_bytes(ByteSpan in) {
    auto value = tarvel_crypto::PublicKey::from_slice(in);
    if (!value) {
      return std::unexpected(ValueError{"Unable to decode PublicKey from bytes: buffer size does not match"});
    }
    return *value;
  }
};

template <>
struct AttributeCodec<tarvel_crypto::Hash> {
  static std::size_t size(const tarvel_crypto::Hash&) { return 32; }
  static void write(const tarvel_crypto::Hash& value, Bytes& out) {
    // Attributes are appended, so bytes already in `out` stay: with 5 present, `out` grows to 37
    // and the hash fills offsets 5 to 36. The data pointer is taken after `resize`, which may
    // reallocate.
    const std::size_t at = out.size();
    out.resize(at + 32);
    std::memcpy(out.data() + at, value.as_slice().data(), 32);
  }
  static std::expected<tarvel_crypto::Hash, AttributeError> read(ByteSpan in) {
    auto value = tarvel_crypto::Hash::from_slice(in);
    if (!value) {
      // A 31-byte input gives "Invalid hash length (31; 32 expected)".
      return std::unexpected(AttributeError{AttributeErrorKind::InvalidInput,
                                            "Invalid hash length (" + std::to_string(in.size()) + "; 32 expected)"});
    }
    return *value;
  }
};

}  // namespace tarvel_merkledb
