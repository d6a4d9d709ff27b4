#pragma once
// Messages of "service.proto" (package "tarvel.supervisor"): the arguments of
// the supervisor's transactions, the changes a configuration proposal
// carries, and the supervisor's own configuration. Fields are declared in
// ascending field number, which is also their write order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvel/proto/blockchain.h"
#include "tarvel/proto/runtime/base.h"
#include "tarvel/proto/runtime/errors.h"
#include "tarvel/proto/runtime/lifecycle.h"
#include "tarvel_crypto/proto.h"
#include "tarvel_proto/message.h"

namespace pb::tarvel::supervisor {

struct DeployRequest {
  std::optional<runtime::ArtifactId> artifact{};
  std::vector<std::uint8_t> spec{};
  std::uint64_t deadline_height = 0;
  std::uint64_t seed = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const DeployRequest&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct DeployResult {
  std::optional<DeployRequest> request{};
  std::optional<runtime::ExecutionStatus> result{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const DeployResult&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct StartService {
  std::optional<runtime::ArtifactId> artifact{};
  std::string name{};
  std::vector<std::uint8_t> config{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const StartService&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct StopService {
  std::uint32_t instance_id = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const StopService&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct FreezeService {
  std::uint32_t instance_id = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const FreezeService&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct ServiceConfig {
  std::uint32_t instance_id = 0;
  std::vector<std::uint8_t> params{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const ServiceConfig&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

// `params` is field 3; there is no field 2.
struct ResumeService {
  std::uint32_t instance_id = 0;
  std::vector<std::uint8_t> params{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const ResumeService&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct UnloadArtifact {
  std::optional<runtime::ArtifactId> artifact_id{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const UnloadArtifact&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct ConfigChange {
  // The oneof `kind`: the member held, or none.
  std::variant<std::monostate, pb::tarvel::Config, ServiceConfig, StartService, StopService, ResumeService,
               FreezeService, UnloadArtifact>
      kind{};
  tarvel_proto::UnknownFields unknown_fields{};

  // The oneof members, by their place in `kind` (also their field numbers).
  static constexpr std::size_t CONSENSUS = 1, SERVICE = 2, START_SERVICE = 3, STOP_SERVICE = 4, RESUME_SERVICE = 5,
                               FREEZE_SERVICE = 6, UNLOAD_ARTIFACT = 7;

  bool operator==(const ConfigChange&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct ConfigPropose {
  std::uint64_t actual_from = 0;
  std::vector<ConfigChange> changes{};
  std::uint64_t configuration_number = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const ConfigPropose&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct ConfigVote {
  std::optional<crypto::Hash> propose_hash{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const ConfigVote&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct MigrationRequest {
  std::optional<runtime::ArtifactId> new_artifact{};
  std::string service{};
  std::uint64_t deadline_height = 0;
  std::uint64_t seed = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const MigrationRequest&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct MigrationResult {
  std::optional<MigrationRequest> request{};
  std::optional<runtime::MigrationStatus> status{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const MigrationResult&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

enum class SupervisorMode : std::int32_t { SIMPLE = 0, DECENTRALIZED = 1 };

// An undeclared mode number read from bytes leaves `mode` as it was and is
// kept among the unknown fields.
struct Config {
  SupervisorMode mode = SupervisorMode::SIMPLE;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Config&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel::supervisor

namespace tarvel_supervisor {

// The texts of the artifact's own protobuf sources.
std::string_view service_proto_text();
std::string_view schema_proto_text();

}  // namespace tarvel_supervisor
