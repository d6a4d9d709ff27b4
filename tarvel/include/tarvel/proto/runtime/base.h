/*
 * Wire structs that name the service method a transaction calls and the artifact a service
 * instance comes from. AnyTx joins a CallInfo to its arguments, and InstanceSpec nests an
 * ArtifactId. Both nested messages are optional, so a missing one is not mistaken for one with
 * zero ids.
 */
#pragma once
// Messages of "tarvel/runtime/base.proto": calls, transactions, artifacts and
// service instances. `ArtifactSpec` exists only in the served text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvel_proto/message.h"

namespace pb::tarvel::runtime {

struct CallInfo {
  std::uint32_t instance_id = 0;
  std::uint32_t method_id = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const CallInfo&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct AnyTx {
  std::optional<CallInfo> call_info{};
  std::vector<std::uint8_t> arguments{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const AnyTx&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct ArtifactId {
  std::uint32_t runtime_id = 0;
  std::string name{};
  // Held as unparsed text, so "1.2" fits here although it lacks the patch number a semantic
  // version needs.
  std::string version{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const ArtifactId&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct InstanceSpec {
  std::uint32_t id = 0;
  std::string name{};
  std::optional<ArtifactId> artifact{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const InstanceSpec&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel::runtime
