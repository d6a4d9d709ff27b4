/*
 * Supplies the protobuf descriptors for execution errors, the place where a call failed and the
 * outcome of an execution. Enum fields are given a table that pairs each number with its name, and
 * alternatives are expressed as oneof entries sharing one member. The descriptors are statics
 * built on first use, while the enum tables are compile-time constants that they can refer to for
 * the whole run.
 */
#include "tarvel/proto/runtime/errors.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel::runtime {

using tarvel_proto::EnumInfo;
using tarvel_proto::EnumValue;
using tarvel_proto::field;
using tarvel_proto::make_message;
using tarvel_proto::MessageInfo;
using tarvel_proto::oneof;

namespace {
// The numbers are the encoded values and the strings their schema names, so both must match the
// enum in the `.proto` text. In proto3 the value 0 is the default: an error decoded without a kind
// reads as "UNEXPECTED".
constexpr EnumValue kErrorKindValues[] = {
    {0, "UNEXPECTED"}, {1, "CORE"}, {2, "RUNTIME"}, {3, "SERVICE"}, {4, "COMMON"}};
constexpr EnumInfo kErrorKind{"ErrorKind", kErrorKindValues};

// Here too 0 is the proto3 default, so an absent call type reads as "METHOD".
constexpr EnumValue kCallTypeValues[] = {
    {0, "METHOD"}, {1, "CONSTRUCTOR"}, {2, "BEFORE_TRANSACTIONS"}, {3, "AFTER_TRANSACTIONS"}, {4, "RESUME"}};
constexpr EnumInfo kCallType{"CallSite.Type", kCallTypeValues};
}  // namespace

const MessageInfo& ExecutionError::pb_info() {
  // The oneof groups are declared before `backtrace`, so they are written
  // after it.
  static const auto info = make_message<ExecutionError>(
      "tarvel.runtime.ExecutionError",
      {field<&ExecutionError::kind>(1, "kind", kErrorKind), field<&ExecutionError::code>(2, "code"),
       field<&ExecutionError::description>(3, "description"),
       oneof<&ExecutionError::runtime, ExecutionError::RUNTIME_ID>(4, "runtime_id", "runtime"),
       oneof<&ExecutionError::runtime, ExecutionError::NO_RUNTIME_ID>(5, "no_runtime_id", "runtime"),
       oneof<&ExecutionError::call_info, ExecutionError::CALL_SITE>(6, "call_site", "call_info"),
       oneof<&ExecutionError::call_info, ExecutionError::NO_CALL_SITE>(7, "no_call_site", "call_info"),
       field<&ExecutionError::backtrace>(8, "backtrace")});
  return info;
}

const MessageInfo& ExecutionErrorAux::pb_info() {
  static const auto info = make_message<ExecutionErrorAux>(
      "tarvel.runtime.ExecutionErrorAux",
      {field<&ExecutionErrorAux::description>(1, "description"), field<&ExecutionErrorAux::backtrace>(2, "backtrace")});
  return info;
}

const MessageInfo& CallSite::pb_info() {
  static const auto info = make_message<CallSite>(
      "tarvel.runtime.CallSite",
      {field<&CallSite::call_type>(1, "call_type", kCallType), field<&CallSite::instance_id>(2, "instance_id"),
       field<&CallSite::method_id>(3, "method_id"), field<&CallSite::interface>(4, "interface")});
  return info;
}

const MessageInfo& ExecutionStatus::pb_info() {
  // Success and failure are separate cases of `result`, numbered 1 and 2, so a status with neither
  // field set differs from an explicit `ok`.
  static const auto info = make_message<ExecutionStatus>(
      "tarvel.runtime.ExecutionStatus",
      {oneof<&ExecutionStatus::result, ExecutionStatus::OK>(1, "ok", "result"), oneof<&ExecutionStatus::result, ExecutionStatus::ERROR>(2, "error", "result")});
  return info;
}

}  // namespace pb::tarvel::runtime
