#pragma once
// Byte forms of index keys.
//
// The storage engine keeps byte strings only and RocksDB compares keys as
// unsigned byte strings, so integer keys are written big-endian: index
// iteration then visits them in numeric order. A key carries no length prefix
// and no type tag. Every key type has a `KeyCodec` specialisation; other
// components add their own the same way. All functions are pure and may be
// called from any thread.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel_crypto/bytes.h"

namespace tarvel_merkledb {

using tarvel_crypto::Bytes;
using tarvel_crypto::ByteSpan;

// The empty key (and value): zero bytes. An index keyed by `Unit` holds at most
// one row.
struct Unit {
  bool operator==(const Unit&) const = default;
};

// Specialised for every key type:
//   using Owned = ...;                         type `read` gives back
//   static std::size_t size(const K&);         length of the key's form
//   static std::size_t write(const K&, std::span<std::uint8_t> out);
//       writes the form at the start of `out` (at least `size` bytes; a
//       shorter buffer stops the program) and returns `size`
//   static Owned read(ByteSpan bytes);         no error path: bytes that do not
//       decode mean a schema mismatch and stop the program
template <typename K>
struct KeyCodec;

template <typename K>
concept BinaryKey = requires(const K& key, std::span<std::uint8_t> out, ByteSpan in) {
  typename KeyCodec<K>::Owned;
  { KeyCodec<K>::size(key) } -> std::convertible_to<std::size_t>;
  { KeyCodec<K>::write(key, out) } -> std::convertible_to<std::size_t>;
  { KeyCodec<K>::read(in) } -> std::same_as<typename KeyCodec<K>::Owned>;
};

template <BinaryKey K>
using OwnedKey = typename KeyCodec<K>::Owned;

namespace detail {
// Stops: a key buffer shorter than the key's form is a broken contract.
[[noreturn]] void key_buffer_too_short(std::size_t available, std::size_t needed);
inline void check_key_buffer(std::size_t available, std::size_t needed) {
  if (available < needed) key_buffer_too_short(available, needed);
}
// Stops when a fixed-size key is read from bytes of another length.
[[noreturn]] void bad_fixed_key_length(std::size_t expected, std::size_t actual);
// Stops with the schema-mismatch text when `bytes` are not UTF-8.
void check_utf8_key(ByteSpan bytes);

template <typename U>
inline void write_be(U value, std::uint8_t* out) {
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    out[sizeof(U) - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}
template <typename U>
inline U read_be(const std::uint8_t* in) {
  U value = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) value = static_cast<U>((value << 8) | in[i]);
  return value;
}

template <std::unsigned_integral U>
struct UnsignedKeyCodec {
  using Owned = U;
  static constexpr std::size_t size(const U&) { return sizeof(U); }
  static std::size_t write(const U& key, std::span<std::uint8_t> out) {
    check_key_buffer(out.size(), sizeof(U));
    write_be<U>(key, out.data());
    return sizeof(U);
  }
  static U read(ByteSpan in) {
    check_key_buffer(in.size(), sizeof(U));
    return read_be<U>(in.data());
  }
};

// Signed keys are written big-endian with the sign bit flipped, so that they
// sort in numeric order like the unsigned ones.
template <std::signed_integral S>
struct SignedKeyCodec {
  using Owned = S;
  using U = std::make_unsigned_t<S>;
  static constexpr U kFlip = U{1} << (sizeof(U) * 8 - 1);
  static constexpr std::size_t size(const S&) { return sizeof(S); }
  static std::size_t write(const S& key, std::span<std::uint8_t> out) {
    return UnsignedKeyCodec<U>::write(static_cast<U>(static_cast<U>(key) ^ kFlip), out);
  }
  static S read(ByteSpan in) { return static_cast<S>(UnsignedKeyCodec<U>::read(in) ^ kFlip); }
};

struct ByteStringKeyCodec {
  using Owned = Bytes;
  static std::size_t size(ByteSpan key) { return key.size(); }
  static std::size_t write(ByteSpan key, std::span<std::uint8_t> out);
  static Bytes read(ByteSpan in) { return Bytes(in.begin(), in.end()); }
};

struct StringKeyCodec {
  using Owned = std::string;
  static std::size_t size(std::string_view key) { return key.size(); }
  static std::size_t write(std::string_view key, std::span<std::uint8_t> out);
  static std::string read(ByteSpan in);
};
}  // namespace detail

template <>
struct KeyCodec<Unit> {
  using Owned = Unit;
  static constexpr std::size_t size(const Unit&) { return 0; }
  static std::size_t write(const Unit&, std::span<std::uint8_t>) { return 0; }
  static Unit read(ByteSpan) { return {}; }
};

template <> struct KeyCodec<std::uint8_t> : detail::UnsignedKeyCodec<std::uint8_t> {};
template <> struct KeyCodec<std::uint16_t> : detail::UnsignedKeyCodec<std::uint16_t> {};
template <> struct KeyCodec<std::uint32_t> : detail::UnsignedKeyCodec<std::uint32_t> {};
template <> struct KeyCodec<std::uint64_t> : detail::UnsignedKeyCodec<std::uint64_t> {};
template <> struct KeyCodec<std::int8_t> : detail::SignedKeyCodec<std::int8_t> {};
template <> struct KeyCodec<std::int32_t> : detail::SignedKeyCodec<std::int32_t> {};
template <> struct KeyCodec<std::int64_t> : detail::SignedKeyCodec<std::int64_t> {};

template <> struct KeyCodec<Bytes> : detail::ByteStringKeyCodec {};
template <> struct KeyCodec<ByteSpan> : detail::ByteStringKeyCodec {};
template <> struct KeyCodec<std::string> : detail::StringKeyCodec {};
template <> struct KeyCodec<std::string_view> : detail::StringKeyCodec {};

// The key's form in a new buffer of exactly `size` bytes (the empty key gives
// an empty buffer and allocates nothing).
template <BinaryKey K>
Bytes key_bytes(const K& key) {
  Bytes out(KeyCodec<K>::size(key));
  KeyCodec<K>::write(key, std::span<std::uint8_t>(out));
  return out;
}

// Appends the key's form to `out` (used to build prefix ‖ key in one buffer).
template <BinaryKey K>
void append_key_bytes(const K& key, Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + KeyCodec<K>::size(key));
  KeyCodec<K>::write(key, std::span<std::uint8_t>(out).subspan(at));
}

// Decodes key bytes (no prefix) into the owned key type.
template <BinaryKey K>
OwnedKey<K> read_key(ByteSpan bytes) {
  return KeyCodec<K>::read(bytes);
}

}  // namespace tarvel_merkledb
