#pragma once
// Messages of "tarvel/runtime/lifecycle.proto" that the node stores: artifact
// and instance states. `InstanceInitParams` and `GenesisConfig` exist only in
// the served text. The enum inside `InstanceStatus`'s oneof refuses undefined
// values; `ArtifactState.status` keeps them as unknown fields.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvel/proto/runtime/base.h"
#include "tarvel_crypto/proto.h"
#include "tarvel_proto/message.h"

namespace pb::tarvel::runtime {

struct ArtifactState {
  enum class Status : std::int32_t { UNLOADING = 0, DEPLOYING = 1, ACTIVE = 2 };

  std::vector<std::uint8_t> deploy_spec{};
  Status status = Status::UNLOADING;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const ArtifactState&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct InstanceMigration {
  std::optional<ArtifactId> target{};
  std::string end_version{};
  std::optional<crypto::Hash> completed_hash{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const InstanceMigration&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct InstanceStatus {
  enum class Simple : std::int32_t { NONE = 0, ACTIVE = 1, STOPPED = 2, FROZEN = 3 };

  // simple or migration.
  std::variant<std::monostate, Simple, InstanceMigration> status{};
  tarvel_proto::UnknownFields unknown_fields{};

  static constexpr std::size_t SIMPLE = 1, MIGRATION = 2;

  bool operator==(const InstanceStatus&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct InstanceState {
  std::optional<InstanceSpec> spec{};
  std::optional<InstanceStatus> status{};
  std::optional<InstanceStatus> pending_status{};
  std::string data_version{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const InstanceState&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct MigrationStatus {
  // hash or error.
  std::variant<std::monostate, crypto::Hash, std::string> result{};
  tarvel_proto::UnknownFields unknown_fields{};

  static constexpr std::size_t HASH = 1, ERROR = 2;

  bool operator==(const MigrationStatus&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel::runtime
