#pragma once
// The stored form of records: the protocol-buffer bytes of the record's
// `to_pb()`. Reading parses the message, then converts it with the record's
// static `from_pb`; either failure is returned as a `ValueError`. Including
// this header makes every such record a `BinaryValue`.

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "tarvel_merkledb/values.h"
#include "tarvel_proto/convert.h"
#include "tarvel_proto/message.h"
#include "tarvel_proto/schema.h"

namespace tarvel_merkledb {

// A record with a protocol-buffer form: `to_pb()` gives its message and
// `R::from_pb(message)` gives back the record or an error with `message()`.
template <typename R>
concept ProtobufRecord = requires(const R& record) {
  requires tarvel_proto::Message<std::remove_cvref_t<decltype(record.to_pb())>>;
  {
    R::from_pb(std::declval<std::remove_cvref_t<decltype(record.to_pb())>>())
  } -> std::same_as<std::expected<R, typename decltype(R::from_pb(
                                          std::declval<std::remove_cvref_t<decltype(record.to_pb())>>()))::error_type>>;
};

namespace detail {
// Stops with "Failed to serialize `BinaryValue` for " + the type name.
[[noreturn]] void record_serialize_stop(std::string_view type_name);
// The last component of a message's full name ("tarvel.Block" gives "Block").
std::string_view short_type_name(std::string_view full_name);
}  // namespace detail

template <ProtobufRecord R>
struct ValueCodec<R> {
  using Message = std::remove_cvref_t<decltype(std::declval<const R&>().to_pb())>;

  static Bytes to_bytes(const R& record) {
    auto bytes = tarvel_proto::encode(tarvel_proto::to_pb(record));
    if (!bytes) detail::record_serialize_stop(detail::short_type_name(Message::pb_info().full_name()));
    return std::move(*bytes);
  }
  static std::expected<R, ValueError> from_bytes(ByteSpan in) {
    auto message = tarvel_proto::decode<Message>(in);
    if (!message) return std::unexpected(ValueError{std::string(message.error().message())});
    auto record = R::from_pb(std::move(*message));
    if (!record) return std::unexpected(ValueError{std::string(record.error().message())});
    return std::move(*record);
  }
};

}  // namespace tarvel_merkledb
