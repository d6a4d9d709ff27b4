#pragma once
// The stored form of records: the protocol-buffer bytes of the record's
// `to_pb()`. Reading parses the message, then converts it with the record's
// static `from_pb`; either failure is returned as a `ValueError`. Including
// this header makes every such record a `BinaryValue`.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "tarvel_merkledb/keys.h"
#include "tarvel_merkledb/values.h"
#include "tarvel_proto/convert.h"
#include "tarvel_proto/field_table.h"
#include "tarvel_proto/message.h"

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
// Stops with "Failed to read `{type name}` key: " + the decoding error.
[[noreturn]] void record_key_read_stop(std::string_view type_name, const std::string& error);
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

// A record as an index key: its stored bytes, so keys sort by them. A record
// type becomes a key type by deriving its `KeyCodec` from this one. Reading
// bytes that do not decode stops: a stored key always decodes.
template <ProtobufRecord R>
struct RecordKeyCodec {
  using Owned = R;
  static std::size_t size(const R& key) { return tarvel_proto::encoded_size(tarvel_proto::to_pb(key)); }
  static std::size_t write(const R& key, std::span<std::uint8_t> out) {
    const auto bytes = ValueCodec<R>::to_bytes(key);
    detail::check_key_buffer(out.size(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return bytes.size();
  }
  static R read(ByteSpan in) {
    auto key = ValueCodec<R>::from_bytes(in);
    if (!key) {
      detail::record_key_read_stop(detail::short_type_name(ValueCodec<R>::Message::pb_info().full_name()),
                                   key.error().message());
    }
    return std::move(*key);
  }
};

}  // namespace tarvel_merkledb
