#pragma once
// What a transaction calls: `CallInfo` and `AnyTx`, with their protobuf forms.

#include <cstdint>
#include <vector>

#include "tarvel/proto/runtime/base.h"
#include "tarvel_proto/convert.h"

namespace tarvel {

using InstanceId = std::uint32_t;

struct CallInfo {
  InstanceId instance_id = 0;
  std::uint32_t method_id = 0;

  pb::tarvel::runtime::CallInfo to_pb() const;
  static tarvel_proto::ConvertResult<CallInfo> from_pb(pb::tarvel::runtime::CallInfo message);

  bool operator==(const CallInfo&) const = default;
};

// A transaction: where it is dispatched and its serialized arguments.
struct AnyTx {
  CallInfo call_info{};
  std::vector<std::uint8_t> arguments{};

  // Always writes `call_info`, even when it is all zero.
  pb::tarvel::runtime::AnyTx to_pb() const;
  // An absent `call_info` is all zero.
  static tarvel_proto::ConvertResult<AnyTx> from_pb(pb::tarvel::runtime::AnyTx message);

  bool operator==(const AnyTx&) const = default;
};

}  // namespace tarvel
