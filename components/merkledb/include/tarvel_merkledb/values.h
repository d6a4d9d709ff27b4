#pragma once
// Byte forms of stored values.
//
// Values are never compared, so integers are written little-endian. Decoding
// returns an error value instead of stopping: the view that reads a value
// decides what a failure means. Every value type has a `ValueCodec`
// specialisation; other components add their own (records use their
// protocol-buffer bytes). All functions are pure and thread-safe.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "tarvel_merkledb/keys.h"

namespace tarvel_merkledb {

// Why stored bytes did not decode into a value.
struct ValueError {
  std::string text;
  const std::string& message() const noexcept { return text; }
  bool operator==(const ValueError&) const = default;
};

// The text of a read that finds fewer bytes than it needs.
inline constexpr std::string_view kEndOfInput = "failed to fill whole buffer";

// Specialised for every value type:
//   static Bytes to_bytes(const T&);
//   static std::expected<T, ValueError> from_bytes(ByteSpan);
// and optionally, for types whose form is the raw bytes:
//   static Bytes into_bytes(T&&);
//   static std::expected<T, ValueError> from_owned(Bytes&&);
template <typename T>
struct ValueCodec;

template <typename T>
concept BinaryValue = requires(const T& value, ByteSpan in) {
  { ValueCodec<T>::to_bytes(value) } -> std::same_as<Bytes>;
  { ValueCodec<T>::from_bytes(in) } -> std::same_as<std::expected<T, ValueError>>;
};

// Position of the first byte that is not part of a valid UTF-8 sequence, with
// the standard error text ("invalid utf-8 sequence of 1 bytes from index 0"),
// or none when `bytes` are valid UTF-8.
std::optional<std::string> utf8_error(ByteSpan bytes);

namespace detail {
template <typename U>
inline void write_le(U value, std::uint8_t* out) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
template <typename U>
inline U read_le(const std::uint8_t* in) {
  U value = 0;
  for (std::size_t i = sizeof(U); i-- > 0;) value = static_cast<U>((value << 8) | in[i]);
  return value;
}

// Integers of one width share one form: the same bits, little-endian. Bytes
// beyond the width are ignored.
template <std::integral I>
struct IntegerValueCodec {
  using U = std::make_unsigned_t<I>;
  static Bytes to_bytes(const I& value) {
    Bytes out(sizeof(I));
    write_le<U>(static_cast<U>(value), out.data());
    return out;
  }
  static std::expected<I, ValueError> from_bytes(ByteSpan in) {
    if (in.size() < sizeof(I)) return std::unexpected(ValueError{std::string(kEndOfInput)});
    return static_cast<I>(read_le<U>(in.data()));
  }
};
}  // namespace detail

template <>
struct ValueCodec<Unit> {
  static Bytes to_bytes(const Unit&) { return {}; }
  static std::expected<Unit, ValueError> from_bytes(ByteSpan) { return Unit{}; }
};

template <> struct ValueCodec<std::uint8_t> : detail::IntegerValueCodec<std::uint8_t> {};
template <> struct ValueCodec<std::int8_t> : detail::IntegerValueCodec<std::int8_t> {};
template <> struct ValueCodec<std::uint16_t> : detail::IntegerValueCodec<std::uint16_t> {};
template <> struct ValueCodec<std::int16_t> : detail::IntegerValueCodec<std::int16_t> {};
template <> struct ValueCodec<std::uint32_t> : detail::IntegerValueCodec<std::uint32_t> {};
template <> struct ValueCodec<std::int32_t> : detail::IntegerValueCodec<std::int32_t> {};
template <> struct ValueCodec<std::uint64_t> : detail::IntegerValueCodec<std::uint64_t> {};
template <> struct ValueCodec<std::int64_t> : detail::IntegerValueCodec<std::int64_t> {};

template <>
struct ValueCodec<Bytes> {
  static Bytes to_bytes(const Bytes& value) { return value; }
  static Bytes into_bytes(Bytes&& value) { return std::move(value); }
  static std::expected<Bytes, ValueError> from_bytes(ByteSpan in) { return Bytes(in.begin(), in.end()); }
  static std::expected<Bytes, ValueError> from_owned(Bytes&& in) { return std::move(in); }
};

template <>
struct ValueCodec<std::string> {
  static Bytes to_bytes(const std::string& value) { return Bytes(value.begin(), value.end()); }
  static std::expected<std::string, ValueError> from_bytes(ByteSpan in) {
    if (auto error = utf8_error(in)) return std::unexpected(ValueError{std::move(*error)});
    return std::string(in.begin(), in.end());
  }
};

// The value's bytes.
template <BinaryValue T>
Bytes to_bytes(const T& value) {
  return ValueCodec<T>::to_bytes(value);
}

// Consumes the value and returns its bytes (a move where the form allows it).
template <typename T>
  requires BinaryValue<std::remove_cvref_t<T>>
Bytes into_bytes(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (requires(V&& v) { ValueCodec<V>::into_bytes(std::move(v)); }) {
    if constexpr (std::is_rvalue_reference_v<T&&> && !std::is_const_v<std::remove_reference_t<T>>) {
      return ValueCodec<V>::into_bytes(std::move(value));
    }
  }
  return ValueCodec<V>::to_bytes(value);
}

// Decodes borrowed bytes.
template <BinaryValue T>
std::expected<T, ValueError> from_bytes(ByteSpan bytes) {
  return ValueCodec<T>::from_bytes(bytes);
}

// Decodes an owned buffer, taking it over where the form allows it.
template <BinaryValue T>
std::expected<T, ValueError> from_owned_bytes(Bytes&& bytes) {
  if constexpr (requires(Bytes&& b) { ValueCodec<T>::from_owned(std::move(b)); }) {
    return ValueCodec<T>::from_owned(std::move(bytes));
  } else {
    return ValueCodec<T>::from_bytes(ByteSpan(bytes));
  }
}

}  // namespace tarvel_merkledb
