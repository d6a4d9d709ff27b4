#pragma once
// `ProtobufConvert`: the two-way link between a domain value and its
// protocol-buffer message.
//
// Byte forms have one spelling each across the project:
// - A value and its message: the free pair `tarvel_proto::to_pb(value)` and
//   `tarvel_proto::from_pb<T>(message)` (`from_pb_field<T>` for a singular
//   sub-message that may be absent). Callers use nothing else. A record the
//   project defines provides them with a member `to_pb()` that never fails
//   and a static `from_pb(Message)` returning `ConvertResult<T>`; any other
//   value (integers, bool, strings, byte strings, lists of byte strings,
//   date-times, bit vectors, crypto values, optionals with a fixed empty
//   form) specialises `ProtobufConvert<T>` in the header that defines its
//   message, so that records compose their conversions field by field.
// - A message and its wire bytes: `tarvel_proto::encode(message)` and
//   `tarvel_proto::decode<M>(bytes)`, for message structs only.
// - A value and its bytes (stored, hashed or signed): `to_bytes` and
//   `from_bytes`. Here `tarvel_proto::to_bytes(value)` and
//   `tarvel_proto::from_bytes<T>(bytes)` for any value with a message;
//   `tarvel_merkledb::to_bytes` and `from_bytes<T>` for any value the storage
//   engine keeps (the same bytes for records). A type whose bytes are its
//   identity (a block, a signed message) also gives them as its own
//   `to_bytes()` and static `from_bytes(bytes)`, with the same result.

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvel_proto/message.h"

namespace tarvel_proto {

// A failed conversion: a fixed text and an optional cause. It may also be
// thrown; `what()` is the text without its causes.
class ConvertError : public std::exception {
 public:
  explicit ConvertError(std::string message) : message_(std::move(message)) {}
  ConvertError(std::string message, ConvertError cause)
      : message_(std::move(message)), cause_(std::make_shared<const ConvertError>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The error that led to this one, or null.
  const ConvertError* cause() const { return cause_.get(); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::shared_ptr<const ConvertError> cause_;
};

template <typename T>
using ConvertResult = std::expected<T, ConvertError>;

// The conversion of a record with member `to_pb` and static `from_pb`.
template <typename T>
struct ProtobufConvert {
  using Message = std::remove_cvref_t<decltype(std::declval<const T&>().to_pb())>;
  static Message to_pb(const T& value) { return value.to_pb(); }
  static ConvertResult<T> from_pb(Message message) { return T::from_pb(std::move(message)); }
};

namespace detail {
// Values whose message is the value itself; they never fail.
template <typename T>
struct IdentityConvert {
  using Message = T;
  static Message to_pb(const T& value) { return value; }
  static ConvertResult<T> from_pb(Message message) { return message; }
};
}  // namespace detail

template <>
struct ProtobufConvert<bool> : detail::IdentityConvert<bool> {};
template <>
struct ProtobufConvert<std::uint32_t> : detail::IdentityConvert<std::uint32_t> {};
template <>
struct ProtobufConvert<std::int32_t> : detail::IdentityConvert<std::int32_t> {};
template <>
struct ProtobufConvert<std::uint64_t> : detail::IdentityConvert<std::uint64_t> {};
template <>
struct ProtobufConvert<std::int64_t> : detail::IdentityConvert<std::int64_t> {};
template <>
struct ProtobufConvert<std::string> : detail::IdentityConvert<std::string> {};
template <>
struct ProtobufConvert<std::vector<std::uint8_t>> : detail::IdentityConvert<std::vector<std::uint8_t>> {};
// A list of byte strings, element by element.
template <>
struct ProtobufConvert<std::vector<std::vector<std::uint8_t>>>
    : detail::IdentityConvert<std::vector<std::vector<std::uint8_t>>> {};

template <typename T>
using PbMessage = typename ProtobufConvert<T>::Message;

template <typename T>
concept ProtobufConvertible = requires(const T& value, PbMessage<T> message) {
  { ProtobufConvert<T>::to_pb(value) } -> std::same_as<PbMessage<T>>;
  { ProtobufConvert<T>::from_pb(std::move(message)) } -> std::same_as<ConvertResult<T>>;
};

template <typename T>
PbMessage<T> to_pb(const T& value) {
  return ProtobufConvert<T>::to_pb(value);
}

template <typename T>
ConvertResult<T> from_pb(PbMessage<T> message) {
  return ProtobufConvert<T>::from_pb(std::move(message));
}

// Converts a singular sub-message field; an absent one converts from the
// message's default instance (so an absent Hash fails as a wrong size).
template <typename T>
ConvertResult<T> from_pb_field(std::optional<PbMessage<T>> field) {
  return ProtobufConvert<T>::from_pb(field ? std::move(*field) : PbMessage<T>{});
}

// The bytes of a value: the encoding of its message.
template <typename T>
  requires Message<PbMessage<T>>
std::expected<std::vector<std::uint8_t>, EncodeError> to_bytes(const T& value) {
  return encode(to_pb(value));
}

// Decodes a record's message and converts it. A decoding failure becomes a
// `ConvertError` with the decoder's text.
template <typename T>
  requires Message<PbMessage<T>>
ConvertResult<T> from_bytes(std::span<const std::uint8_t> bytes) {
  auto message = decode<PbMessage<T>>(bytes);
  if (!message) return std::unexpected(ConvertError(std::string(message.error().message())));
  return from_pb<T>(std::move(*message));
}

}  // namespace tarvel_proto
