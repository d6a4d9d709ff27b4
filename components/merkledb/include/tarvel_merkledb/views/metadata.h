#pragma once
// Index metadata: the kinds of index, the state attributes (list length, map
// root path, entry hash) with their byte forms, and the record every index
// has in the indexes pool. Integers are little-endian. Reading an attribute
// returns an error value; the caller decides whether a failure stops the node.
// Pure functions, callable from any thread. Opening indexes by address is in
// "tarvel_merkledb/views/pool.h".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarvel_merkledb/values.h"

namespace tarvel_merkledb {

// The kind of an index, stored as an unsigned 32-bit number.
enum class IndexType : std::uint32_t {
  Map = 1,
  List = 2,
  Entry = 3,
  ValueSet = 4,
  KeySet = 5,
  SparseList = 6,
  ProofList = 7,
  ProofMap = 8,
  ProofEntry = 9,
  Tombstone = 254,
  Unknown = 255,
};

// The variant name ("Map", "ProofList", ...), also the debug text.
std::string_view index_type_name(IndexType type) noexcept;
// The type with this stored number, or none.
std::optional<IndexType> index_type_from_u32(std::uint32_t value) noexcept;
// `ProofList`, `ProofMap` and `ProofEntry`.
constexpr bool is_merkelized(IndexType type) noexcept {
  return type == IndexType::ProofList || type == IndexType::ProofMap || type == IndexType::ProofEntry;
}

enum class AttributeErrorKind { UnexpectedEof, InvalidInput, InvalidData };

// Why stored attribute bytes did not decode.
struct AttributeError {
  AttributeErrorKind kind = AttributeErrorKind::InvalidData;
  std::string text;
  const std::string& message() const noexcept { return text; }
  bool operator==(const AttributeError&) const = default;
};

// Specialised for every attribute type:
//   static std::size_t size(const T&);
//   static void write(const T&, Bytes& out);       appends the form
//   static std::expected<T, AttributeError> read(ByteSpan);
template <typename T>
struct AttributeCodec;

template <typename T>
concept BinaryAttribute = requires(const T& value, Bytes& out, ByteSpan in) {
  { AttributeCodec<T>::size(value) } -> std::convertible_to<std::size_t>;
  AttributeCodec<T>::write(value, out);
  { AttributeCodec<T>::read(in) } -> std::same_as<std::expected<T, AttributeError>>;
};

template <>
struct AttributeCodec<std::uint64_t> {
  static std::size_t size(const std::uint64_t&) { return 8; }
  static void write(const std::uint64_t& value, Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + 8);
    detail::write_le<std::uint64_t>(value, out.data() + at);
  }
  static std::expected<std::uint64_t, AttributeError> read(ByteSpan in) {
    if (in.size() < 8) {
      return std::unexpected(AttributeError{AttributeErrorKind::UnexpectedEof, std::string(kEndOfInput)});
    }
    return detail::read_le<std::uint64_t>(in.data());
  }
};

template <>
struct AttributeCodec<Bytes> {
  static std::size_t size(const Bytes& value) { return value.size(); }
  static void write(const Bytes& value, Bytes& out) { out.insert(out.end(), value.begin(), value.end()); }
  static std::expected<Bytes, AttributeError> read(ByteSpan in) { return Bytes(in.begin(), in.end()); }
};

// An index's record: identifier (non-zero, the 8-byte prefix of its rows),
// type, and optional state, raw (`Bytes`) as stored or typed when open.
template <typename V = Bytes>
struct IndexMetadata {
  std::uint64_t identifier = 0;
  IndexType index_type = IndexType::Unknown;
  std::optional<V> state;

  bool operator==(const IndexMetadata&) const = default;
};

// The record's bytes: identifier (u64), type (u32), then, with a state, the
// tag 0 (u32), the attribute's size (u32) and the attribute.
template <BinaryAttribute V>
Bytes encode_metadata(const IndexMetadata<V>& metadata) {
  Bytes out;
  out.reserve(metadata.state ? 20 + AttributeCodec<V>::size(*metadata.state) : 12);
  out.resize(12);
  detail::write_le<std::uint64_t>(metadata.identifier, out.data());
  detail::write_le<std::uint32_t>(static_cast<std::uint32_t>(metadata.index_type), out.data() + 8);
  if (metadata.state) {
    out.resize(20);
    detail::write_le<std::uint32_t>(0, out.data() + 12);
    detail::write_le<std::uint32_t>(static_cast<std::uint32_t>(AttributeCodec<V>::size(*metadata.state)),
                                    out.data() + 16);
    AttributeCodec<V>::write(*metadata.state, out);
  }
  return out;
}

// Parses a stored record; the first failing check gives the error.
std::expected<IndexMetadata<Bytes>, ValueError> decode_metadata(ByteSpan bytes);

template <>
struct ValueCodec<IndexMetadata<Bytes>> {
  static Bytes to_bytes(const IndexMetadata<Bytes>& value) { return encode_metadata(value); }
  static std::expected<IndexMetadata<Bytes>, ValueError> from_bytes(ByteSpan in) { return decode_metadata(in); }
};

namespace detail {
[[noreturn]] void state_read_stop(IndexType type, const AttributeError& error);
}  // namespace detail

// The record with its state parsed as V; an unreadable state stops the node
// ("Error while reading state for index with type ...").
template <BinaryAttribute V>
IndexMetadata<V> convert_metadata(const IndexMetadata<Bytes>& raw) {
  IndexMetadata<V> out{raw.identifier, raw.index_type, std::nullopt};
  if (raw.state) {
    auto state = AttributeCodec<V>::read(*raw.state);
    if (!state) detail::state_read_stop(raw.index_type, state.error());
    out.state = std::move(*state);
  }
  return out;
}

}  // namespace tarvel_merkledb
