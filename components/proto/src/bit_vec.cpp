/*
 * Packs a bit vector into a message and unpacks it again. The first bit goes to the highest place
 * of the first byte, and the bit count travels beside the bytes, which alone cannot show where the
 * last byte's padding starts.
 */
#include "tarvel_proto/bit_vec.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel::common {

const tarvel_proto::MessageInfo& BitVec::pb_info() {
  static const auto info = tarvel_proto::make_message<BitVec>(
      "tarvel.common.BitVec",
      {tarvel_proto::field<&BitVec::data>(1, "data"), tarvel_proto::field<&BitVec::len>(2, "len")});
  return info;
}

}  // namespace pb::tarvel::common

namespace tarvel_proto {

ProtobufConvert<BitVec>::Message ProtobufConvert<BitVec>::to_pb(const BitVec& value) {
  Message m;
  m.len = value.bits.size();
  m.data.assign((value.bits.size() + 7) / 8, 0);
  // Bits 1, 0, 1 give the single byte 0xA0 and a len of 3.
  for (std::size_t i = 0; i < value.bits.size(); ++i) {
    if (value.bits[i]) m.data[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  }
  return m;
}

ConvertResult<BitVec> ProtobufConvert<BitVec>::from_pb(Message message) {
  BitVec v;
  v.bits.reserve(message.data.size() * 8);
  for (auto byte : message.data) {
    for (unsigned k = 0; k < 8; ++k) v.bits.push_back((byte & (0x80u >> k)) != 0);
  }
  if (message.len < v.bits.size()) v.bits.resize(static_cast<std::size_t>(message.len));
  return v;
}

}  // namespace tarvel_proto
