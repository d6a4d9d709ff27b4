#pragma once
// `ProtobufConvert`: the two-way link between a domain value and its
// protocol-buffer message.
//
// A record gives a member `to_pb()` that builds its message (it never fails)
// and a static `from_pb(Message)` that consumes a message and returns the
// record or a `ConvertError`. Built-in rows (integers, bool, strings, byte
// strings, lists of byte strings; date-times and bit vectors in their own
// headers; the crypto values in the crypto component) specialise
// `ProtobufConvert<T>` so that records compose their conversions field by
// field through `to_pb(value)` and `from_pb<T>(message)`.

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

// The stored form of a record: the encoding of its message.
template <typename T>
  requires Message<PbMessage<T>>
std::expected<std::vector<std::uint8_t>, EncodeError> to_pb_bytes(const T& value) {
  return encode(to_pb(value));
}

// Decodes a record's message and converts it. A decoding failure becomes a
// `ConvertError` with the decoder's text.
template <typename T>
  requires Message<PbMessage<T>>
ConvertResult<T> from_pb_bytes(std::span<const std::uint8_t> bytes) {
  auto message = decode<PbMessage<T>>(bytes);
  if (!message) return std::unexpected(ConvertError(std::string(message.error().message())));
  return from_pb<T>(std::move(*message));
}

}  // namespace tarvel_proto
