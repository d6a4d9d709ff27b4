#include "tarvel/runtime/types.h"

namespace tarvel {

pb::tarvel::runtime::CallInfo CallInfo::to_pb() const {
  pb::tarvel::runtime::CallInfo m;
  m.instance_id = instance_id;
  m.method_id = method_id;
  return m;
}

tarvel_proto::ConvertResult<CallInfo> CallInfo::from_pb(pb::tarvel::runtime::CallInfo message) {
  return CallInfo{message.instance_id, message.method_id};
}

pb::tarvel::runtime::AnyTx AnyTx::to_pb() const {
  pb::tarvel::runtime::AnyTx m;
  m.call_info = call_info.to_pb();
  m.arguments = arguments;
  return m;
}

tarvel_proto::ConvertResult<AnyTx> AnyTx::from_pb(pb::tarvel::runtime::AnyTx message) {
  auto call_info = tarvel_proto::from_pb_field<CallInfo>(std::move(message.call_info));
  if (!call_info) return std::unexpected(call_info.error());
  return AnyTx{*call_info, std::move(message.arguments)};
}

}  // namespace tarvel
