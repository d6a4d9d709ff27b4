/*
 * Describes a key/value pair and a sequence message to the protobuf layer; each `pb_info` builds
 * its field table once, on first use, and returns a reference to that same static from then on.
 */
#include "tarvel/proto/key_value_sequence.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel {

const tarvel_proto::MessageInfo& KeyValue::pb_info() {
  static const auto info = tarvel_proto::make_message<KeyValue>(
      "tarvel.KeyValue",
      {tarvel_proto::field<&KeyValue::key>(1, "key"), tarvel_proto::field<&KeyValue::value>(2, "value")});
  return info;
}

const tarvel_proto::MessageInfo& KeyValueSequence::pb_info() {
  static const auto info = tarvel_proto::make_message<KeyValueSequence>(
      "tarvel.KeyValueSequence", {tarvel_proto::field<&KeyValueSequence::entries>(1, "entries")});
  return info;
}

}  // namespace pb::tarvel
