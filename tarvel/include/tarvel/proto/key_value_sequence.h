/*
 * An ordered list of text keys with raw byte values, used as the content of a block's additional
 * headers.
 */
#pragma once
// Messages of "tarvel/key_value_sequence.proto".

#include <cstdint>
#include <string>
#include <vector>

#include "tarvel_proto/message.h"

namespace pb::tarvel {

struct KeyValue {
  std::string key{};
  std::vector<std::uint8_t> value{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const KeyValue&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct KeyValueSequence {
  // The vector neither sorts nor refuses duplicate keys, and equality compares entries in order.
  std::vector<KeyValue> entries{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const KeyValueSequence&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel
