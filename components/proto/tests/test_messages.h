/*
 * Plain value structs that tests fill, decode into and compare. Each pairs its declared members
 * with a store for unknown fields and a pb_info() giving its field table.
 */
#pragma once
// Structs of the test-only messages in proto/tarvel/test/codec_test.proto.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvel_proto/message.h"
#include "tarvel_proto/well_known.h"

namespace pb::tarvel::test {

enum class Color : std::int32_t { RED = 0, GREEN = 1, BLUE = 2 };

struct Inner {
  std::uint32_t a = 0;
  std::string s{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Inner&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct AllKinds {
  double f_double = 0;
  float f_float = 0;
  std::int64_t f_int64 = 0;
  std::uint64_t f_uint64 = 0;
  std::int32_t f_int32 = 0;
  std::uint64_t f_fixed64 = 0;
  std::uint32_t f_fixed32 = 0;
  bool f_bool = false;
  std::string f_string{};
  std::vector<std::uint8_t> f_bytes{};
  std::uint32_t f_uint32 = 0;
  Color f_enum = Color::RED;
  std::int32_t f_sfixed32 = 0;
  std::int64_t f_sfixed64 = 0;
  std::int32_t f_sint32 = 0;
  std::int64_t f_sint64 = 0;
  std::optional<Inner> inner{};
  std::vector<Inner> items{};
  // The std::monostate at index 0 is the default and means that no member is set; it has no row in
  // the field table.
  std::variant<std::monostate, std::uint32_t, Color, std::string, Inner, google::protobuf::Empty> choice{};
  // Indexes into choice, so they must follow the order of its alternatives.
  static constexpr std::size_t C_INT = 1, C_ENUM = 2, C_STRING = 3, C_INNER = 4, C_EMPTY = 5;
  std::uint32_t tail = 0;
  std::vector<std::uint32_t> packed_ints{};
  std::vector<std::vector<std::uint8_t>> blobs{};
  std::vector<Color> colors{};
  // The memory test decodes numbers from 100 upwards into this; a field declared there would no
  // longer count as unknown.
  tarvel_proto::UnknownFields unknown_fields{};

  // Unknown fields take part in the comparison, and a NaN in f_double or f_float makes a message
  // unequal even to its own copy.
  bool operator==(const AllKinds&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct Node {
  // A Node cannot contain another Node by value, hence the Box.
  tarvel_proto::Box<Node> child{};
  std::uint32_t value = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Node&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel::test
