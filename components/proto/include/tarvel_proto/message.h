#pragma once
// Protocol-buffer messages as plain structs.
//
// A message is a struct with one member per field, an `unknown_fields` member,
// and a static `pb_info()` that returns its field table (see
// "tarvel_proto/field_table.h"). One generic engine encodes, decodes, sizes and
// prints every such struct by the ledger's rules: plain fields in declaration
// order with defaults left out, then the set member of each oneof group, then
// the unknown fields. Decoding is safe on untrusted bytes. Messages are
// values: the engine keeps no state in them, so any number of threads may
// encode one const message at once.
//
// Member shapes: scalars, enums (int32-based), `std::string`, `Bytes`;
// `std::optional<M>` or `Box<M>` for a singular sub-message;
// `std::vector<E>` for a repeated field; `std::variant<std::monostate, ...>`
// for a oneof group.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel_proto {

class MessageInfo;

// The values of one unknown field number, in arrival order per wire type.
struct UnknownField {
  std::uint32_t number = 0;
  std::vector<std::uint32_t> fixed32;
  std::vector<std::uint64_t> fixed64;
  std::vector<std::uint64_t> varint;
  std::vector<std::vector<std::uint8_t>> length_delimited;

  bool operator==(const UnknownField&) const = default;
};

// The fields read from input that the message does not define. They are
// held as their canonical bytes (tag and value, as the encoder writes them)
// in arrival order, all in one buffer, so that holding them costs about
// their size in the input and adding one is constant work. They read and
// write back grouped: field numbers in the order in which each was first
// met, and per number its 32-bit values, 64-bit values, varints and
// length-delimited values, each in arrival order. Grouping is done when
// asked for, in time linear in the fields: a hash index from number to
// group, keyed per process, so input cannot be chosen to make its numbers
// collide.
class UnknownFields {
 public:
  bool empty() const { return bytes_.empty(); }
  // Every number with its values, grouped; made anew on each call.
  std::vector<UnknownField> fields() const;
  // The values of `number`, or nothing.
  std::optional<UnknownField> find(std::uint32_t number) const;

  void add_varint(std::uint32_t number, std::uint64_t value);
  void add_fixed32(std::uint32_t number, std::uint32_t value);
  void add_fixed64(std::uint32_t number, std::uint64_t value);
  void add_length_delimited(std::uint32_t number, std::span<const std::uint8_t> value);
  void clear();

  // The size of the fields' canonical bytes.
  std::size_t encoded_size() const { return bytes_.size(); }
  // The canonical bytes of each field, grouped, in the order they are
  // written.
  std::vector<std::span<const std::uint8_t>> grouped() const&;
  std::vector<std::span<const std::uint8_t>> grouped() const&& = delete;

  // The index slots one grouping looks at: its work, a measure for tests
  // and benchmarks.
  std::uint64_t grouping_probes() const;

  // Equal when the same numbers hold the same values in the same order.
  bool operator==(const UnknownFields& other) const;

 private:
  std::vector<std::span<const std::uint8_t>> group(std::uint64_t& probes) const;
  void append(std::uint32_t number, std::uint8_t rank);

  std::vector<std::uint8_t> bytes_;
  // Whether `bytes_` is in grouped order already: one number so far, its
  // values in the order of their kinds. Anything else is grouped on demand.
  bool in_order_ = true;
  std::uint32_t last_number_ = 0;
  std::uint8_t last_rank_ = 0;
};

// An owned, deep-copied, possibly absent value on the heap: the holder of a
// sub-message whose type is not complete yet (a message that contains
// itself).
template <typename T>
class Box {
 public:
  Box() = default;
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  bool has_value() const { return ptr_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T& emplace() {
    ptr_ = std::make_unique<T>();
    return *ptr_;
  }
  void reset() { ptr_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

enum class DecodeErrorKind : std::uint8_t {
  UnexpectedWireType,
  Truncated,
  MalformedVarint,
  MalformedTag,
  InvalidUtf8,
  InvalidEnumValue,
  DepthExceeded,
};

// Why bytes did not decode. Only the kind is meaningful; each kind has one
// fixed text.
struct DecodeError {
  DecodeErrorKind kind;

  std::string_view message() const;
  bool operator==(const DecodeError&) const = default;
};

// A write pass that did not fill the buffer sized by the size pass exactly.
struct EncodeError {
  std::string_view message() const { return "encoded size differs from the computed size"; }
};

// The deepest nesting a decoded message may have below the outermost one.
inline constexpr int MAX_DEPTH = 100;

template <typename M>
concept Message = requires {
  { M::pb_info() } -> std::same_as<const MessageInfo&>;
};

namespace detail {
std::size_t encoded_size(const MessageInfo& info, const void* msg);
std::expected<std::vector<std::uint8_t>, EncodeError> encode(const MessageInfo& info, const void* msg);
std::expected<void, DecodeError> merge(const MessageInfo& info, void* msg,
                                       std::span<const std::uint8_t> bytes);
std::string debug_text(const MessageInfo& info, const void* msg);
std::string_view full_name(const MessageInfo& info);
}  // namespace detail

// The message's full protobuf name, e.g. "tarvel.Block".
template <Message M>
std::string_view full_name() {
  return detail::full_name(M::pb_info());
}

// The number of bytes `encode` writes for `msg`.
template <Message M>
std::size_t encoded_size(const M& msg) {
  return detail::encoded_size(M::pb_info(), &msg);
}

// The canonical bytes of `msg`; fails only when the write pass misses the
// size found by the size pass.
template <Message M>
std::expected<std::vector<std::uint8_t>, EncodeError> encode(const M& msg) {
  return detail::encode(M::pb_info(), &msg);
}

// Reads `bytes` into `msg` as one more input. On failure `msg` keeps what was
// read before the fault.
template <Message M>
std::expected<void, DecodeError> merge(M& msg, std::span<const std::uint8_t> bytes) {
  return detail::merge(M::pb_info(), &msg, bytes);
}

// A new message read from `bytes`, or only the error.
template <Message M>
std::expected<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  M msg{};
  if (auto r = detail::merge(M::pb_info(), &msg, bytes); !r) return std::unexpected(r.error());
  return msg;
}

// The message in the protocol-buffer text format (fields by number, two-space
// indentation, strings and bytes C-escaped).
template <Message M>
std::string debug_text(const M& msg) {
  return detail::debug_text(M::pb_info(), &msg);
}

// The shared instance of `M` with every field at its default.
template <Message M>
const M& default_instance() {
  static const M instance{};
  return instance;
}

}  // namespace tarvel_proto
