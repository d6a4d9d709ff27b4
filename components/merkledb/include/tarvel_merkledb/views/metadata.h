#pragma once
// Index state attributes: the small piece of state (list length, map root
// path, entry hash) that an index keeps in its metadata record. Integers are
// little-endian. Reading returns an error value; the caller decides whether a
// failure stops the node. All functions are pure and thread-safe.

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

}  // namespace tarvel_merkledb
