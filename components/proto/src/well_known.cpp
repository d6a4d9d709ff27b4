/*
 * Describes the well-known Timestamp and Empty messages by full name and field table, each built
 * on the first call and shared by later ones.
 */
#include "tarvel_proto/well_known.h"

#include "tarvel_proto/field_table.h"

namespace pb::google::protobuf {

const tarvel_proto::MessageInfo& Timestamp::pb_info() {
  // The numbers 1 and 2 identify the fields on the wire.
  static const auto info = tarvel_proto::make_message<Timestamp>(
      "google.protobuf.Timestamp", {tarvel_proto::field<&Timestamp::seconds>(1, "seconds"),
                                    tarvel_proto::field<&Timestamp::nanos>(2, "nanos")});
  return info;
}

const tarvel_proto::MessageInfo& Empty::pb_info() {
  static const auto info = tarvel_proto::make_message<Empty>("google.protobuf.Empty", {});
  return info;
}

}  // namespace pb::google::protobuf
