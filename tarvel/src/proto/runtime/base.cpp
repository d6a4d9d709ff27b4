/*
 * Supplies the protobuf descriptors for transaction calls, artifact identifiers and service
 * instance specifications. The tables are independent statics, each built when its `pb_info` is
 * first called and then reused. Type names carry the `tarvel.runtime` package prefix, which has to
 * agree with the C++ side's schema texts.
 */
#include "tarvel/proto/runtime/base.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel::runtime {

using tarvel_proto::field;
using tarvel_proto::make_message;
using tarvel_proto::MessageInfo;

const MessageInfo& CallInfo::pb_info() {
  static const auto info = make_message<CallInfo>(
      "tarvel.runtime.CallInfo",
      {field<&CallInfo::instance_id>(1, "instance_id"), field<&CallInfo::method_id>(2, "method_id")});
  return info;
}

const MessageInfo& AnyTx::pb_info() {
  static const auto info = make_message<AnyTx>(
      "tarvel.runtime.AnyTx", {field<&AnyTx::call_info>(1, "call_info"), field<&AnyTx::arguments>(2, "arguments")});
  return info;
}

const MessageInfo& ArtifactId::pb_info() {
  // Field numbers are what binary data depends on: moving `version` from 3 to another number would
  // make stored identifiers decode without it.
  static const auto info = make_message<ArtifactId>(
      "tarvel.runtime.ArtifactId", {field<&ArtifactId::runtime_id>(1, "runtime_id"),
                                    field<&ArtifactId::name>(2, "name"), field<&ArtifactId::version>(3, "version")});
  return info;
}

const MessageInfo& InstanceSpec::pb_info() {
  static const auto info = make_message<InstanceSpec>(
      "tarvel.runtime.InstanceSpec", {field<&InstanceSpec::id>(1, "id"), field<&InstanceSpec::name>(2, "name"),
                                      field<&InstanceSpec::artifact>(3, "artifact")});
  return info;
}

}  // namespace pb::tarvel::runtime
