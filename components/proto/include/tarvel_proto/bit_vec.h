#pragma once
// `BitVec`: a vector of bits with its own length, and its message
// "tarvel.common.BitVec" of the file "tarvel/common/bit_vec.proto".

#include <cstdint>
#include <string_view>
#include <vector>

#include "tarvel_proto/convert.h"
#include "tarvel_proto/message.h"

namespace pb::tarvel::common {

struct BitVec {
  std::vector<std::uint8_t> data{};
  std::uint64_t len = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const BitVec&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel::common

namespace tarvel_proto {

struct BitVec {
  std::vector<bool> bits{};

  bool operator==(const BitVec&) const = default;
};

template <>
struct ProtobufConvert<BitVec> {
  using Message = pb::tarvel::common::BitVec;
  // Bit i goes to byte i / 8 under the mask 0x80 >> (i % 8).
  static Message to_pb(const BitVec& value);
  // Expands every data byte, then cuts to `len` bits when `len` is smaller;
  // `len` never extends the vector. Never fails.
  static ConvertResult<BitVec> from_pb(Message message);
};

// The text of "tarvel/common/bit_vec.proto".
std::string_view bit_vec_proto_text();

}  // namespace tarvel_proto
