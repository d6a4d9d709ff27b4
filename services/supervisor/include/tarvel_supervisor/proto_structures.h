#pragma once
// The supervisor's records: its configuration and mode, the arguments of its
// six transactions, the changes a configuration proposal carries, and the
// states it stores for deployments, migrations and the pending proposal.
//
// Each record converts to and from one message of "service.proto" or
// "schema.proto". The encoding of `to_pb()` is the record's only byte form:
// what validators sign, what the indexes store, what hashes and keys are
// made of. Bytes, object hashes and keys therefore always come from the
// record itself (`tarvel_merkledb::to_bytes`, `tarvel_merkledb::object_hash`,
// the key codecs below), never from bytes received, and records never carry
// unknown fields. `from_pb` converts fields in field order and returns the
// first failure unchanged; an unset sub-message converts as its default, and
// nothing else is checked (that is the workflows' task). Plain values; any
// thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvel/blockchain/config.h"
#include "tarvel/helpers/semver.h"
#include "tarvel/helpers/types.h"
#include "tarvel/runtime/error.h"
#include "tarvel/runtime/types.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/record_values.h"
#include "tarvel_proto/convert.h"
#include "tarvel_supervisor/proto/schema.h"
#include "tarvel_supervisor/proto/service.h"

namespace tarvel_supervisor {

using tarvel::ArtifactId;
using tarvel::Height;
using tarvel::InstanceId;
using tarvel_proto::ConvertResult;
using Bytes = std::vector<std::uint8_t>;

// How many validators must agree; the numbers are those of `SupervisorMode`.
enum class Mode : std::int32_t { Simple = 0, Decentralized = 1 };

// "simple" or "decentralized".
std::string_view to_string(Mode mode);
// "Simple" or "Decentralized".
std::string_view debug_string(Mode mode);
// Exactly "simple" or "decentralized", compared byte for byte; any other
// text fails with "Invalid supervisor mode: {text}. Should be 'simple' or
// 'decentralized'".
ConvertResult<Mode> mode_from_str(std::string_view text);

// The supervisor instance's configuration: its constructor parameters and
// the value stored in "configuration".
struct SupervisorConfig {
  Mode mode = Mode::Simple;

  pb::tarvel::supervisor::Config to_pb() const;
  // Never fails: an undeclared mode number has already been left out by the
  // decoder, so the mode reads as `Simple`.
  static ConvertResult<SupervisorConfig> from_pb(pb::tarvel::supervisor::Config message);

  bool operator==(const SupervisorConfig&) const = default;
};

// Transaction method 0, and the key of the deployment registers.
struct DeployRequest {
  ArtifactId artifact{};
  Bytes spec{};
  Height deadline_height{};
  std::uint64_t seed = 0;

  pb::tarvel::supervisor::DeployRequest to_pb() const;
  // Fails only on the artifact's version text.
  static ConvertResult<DeployRequest> from_pb(pb::tarvel::supervisor::DeployRequest message);
  // "DeployRequest { artifact: ArtifactId { ... }, spec: [1, 2], deadline_height: Height(10), seed: 0 }".
  std::string debug_string() const;

  bool operator==(const DeployRequest&) const = default;
};

// Transaction method 1: one validator's report of a deployment's outcome.
struct DeployResult {
  DeployRequest request{};
  tarvel::ExecutionStatus result{};

  pb::tarvel::supervisor::DeployResult to_pb() const;
  // The request first, then the result; an unset result is success.
  static ConvertResult<DeployResult> from_pb(pb::tarvel::supervisor::DeployResult message);

  bool operator==(const DeployResult&) const = default;
};

// New configuration parameters of one instance.
struct ServiceConfig {
  InstanceId instance_id = 0;
  Bytes params{};

  pb::tarvel::supervisor::ServiceConfig to_pb() const;
  static ConvertResult<ServiceConfig> from_pb(pb::tarvel::supervisor::ServiceConfig message);
  std::string debug_string() const;

  bool operator==(const ServiceConfig&) const = default;
};

struct StartService {
  ArtifactId artifact{};
  std::string name{};
  Bytes config{};

  pb::tarvel::supervisor::StartService to_pb() const;
  static ConvertResult<StartService> from_pb(pb::tarvel::supervisor::StartService message);
  std::string debug_string() const;

  bool operator==(const StartService&) const = default;
};

struct StopService {
  InstanceId instance_id = 0;

  pb::tarvel::supervisor::StopService to_pb() const;
  static ConvertResult<StopService> from_pb(pb::tarvel::supervisor::StopService message);
  std::string debug_string() const;

  bool operator==(const StopService&) const = default;
};

struct ResumeService {
  InstanceId instance_id = 0;
  Bytes params{};

  pb::tarvel::supervisor::ResumeService to_pb() const;
  static ConvertResult<ResumeService> from_pb(pb::tarvel::supervisor::ResumeService message);
  std::string debug_string() const;

  bool operator==(const ResumeService&) const = default;
};

struct FreezeService {
  InstanceId instance_id = 0;

  pb::tarvel::supervisor::FreezeService to_pb() const;
  static ConvertResult<FreezeService> from_pb(pb::tarvel::supervisor::FreezeService message);
  std::string debug_string() const;

  bool operator==(const FreezeService&) const = default;
};

struct UnloadArtifact {
  ArtifactId artifact_id{};

  pb::tarvel::supervisor::UnloadArtifact to_pb() const;
  static ConvertResult<UnloadArtifact> from_pb(pb::tarvel::supervisor::UnloadArtifact message);
  std::string debug_string() const;

  bool operator==(const UnloadArtifact&) const = default;
};

// One change of a configuration proposal: exactly one of seven alternatives,
// in the order of the message's oneof members (`Consensus` carries the new
// consensus configuration, `Service` a `ServiceConfig`).
struct ConfigChange {
  using Value = std::variant<tarvel::ConsensusConfig, ServiceConfig, StartService, StopService, ResumeService,
                             FreezeService, UnloadArtifact>;
  static constexpr std::size_t CONSENSUS = 0, SERVICE = 1, START_SERVICE = 2, STOP_SERVICE = 3, RESUME_SERVICE = 4,
                               FREEZE_SERVICE = 5, UNLOAD_ARTIFACT = 6;

  Value value;

  pb::tarvel::supervisor::ConfigChange to_pb() const;
  // The held member's conversion; no member: "Failed to decode #name from
  // protobuf".
  static ConvertResult<ConfigChange> from_pb(pb::tarvel::supervisor::ConfigChange message);
  // The alternative's name with the carried record in parentheses:
  // "StopService(StopService { instance_id: 3 })".
  std::string debug_string() const;

  bool operator==(const ConfigChange&) const = default;
};

// Transaction method 2. Its object hash is the proposal hash votes name.
struct ConfigPropose {
  Height actual_from{};
  std::vector<ConfigChange> changes{};
  std::uint64_t configuration_number = 0;

  pb::tarvel::supervisor::ConfigPropose to_pb() const;
  // The changes in list order; the first failing one's error.
  static ConvertResult<ConfigPropose> from_pb(pb::tarvel::supervisor::ConfigPropose message);
  std::string debug_string() const;

  bool operator==(const ConfigPropose&) const = default;
};

// Transaction method 3: a vote for the proposal with this hash.
struct ConfigVote {
  tarvel_crypto::Hash propose_hash{};

  pb::tarvel::supervisor::ConfigVote to_pb() const;
  // Anything but 32 bytes (an unset hash included): "Wrong Hash size".
  static ConvertResult<ConfigVote> from_pb(pb::tarvel::supervisor::ConfigVote message);

  bool operator==(const ConfigVote&) const = default;
};

// Transaction method 4, and the key of the migration registers and sets.
struct MigrationRequest {
  ArtifactId new_artifact{};
  std::string service{};
  Height deadline_height{};
  std::uint64_t seed = 0;

  pb::tarvel::supervisor::MigrationRequest to_pb() const;
  static ConvertResult<MigrationRequest> from_pb(pb::tarvel::supervisor::MigrationRequest message);
  std::string debug_string() const;

  bool operator==(const MigrationRequest&) const = default;
};

// Transaction method 5: one validator's report of a migration's outcome.
struct MigrationResult {
  MigrationRequest request{};
  tarvel::MigrationStatus status{};

  pb::tarvel::supervisor::MigrationResult to_pb() const;
  static ConvertResult<MigrationResult> from_pb(pb::tarvel::supervisor::MigrationResult message);

  bool operator==(const MigrationResult&) const = default;
};

// The pending proposal with its hash. Nothing ties the two together here:
// the workflow that stores it puts the proposal's own hash beside it.
struct ConfigProposalWithHash {
  tarvel_crypto::Hash propose_hash{};
  ConfigPropose config_propose{};

  pb::tarvel::supervisor::ConfigProposalWithHash to_pb() const;
  static ConvertResult<ConfigProposalWithHash> from_pb(pb::tarvel::supervisor::ConfigProposalWithHash message);

  bool operator==(const ConfigProposalWithHash&) const = default;
};

// The state of a deployment or a migration.
struct AsyncEventState {
  enum class Kind { Pending, Timeout, Failed, Succeed };
  struct Failure {
    Height height{};
    tarvel::ExecutionError error{};
    bool operator==(const Failure&) const = default;
  };

  Kind kind = Kind::Pending;
  std::optional<Failure> failure{};  // set exactly for Failed

  static AsyncEventState pending() { return {Kind::Pending, std::nullopt}; }
  static AsyncEventState timeout() { return {Kind::Timeout, std::nullopt}; }
  static AsyncEventState succeed() { return {Kind::Succeed, std::nullopt}; }
  static AsyncEventState failed(Height height, tarvel::ExecutionError error) {
    return {Kind::Failed, Failure{height, std::move(error)}};
  }

  bool is_pending() const { return kind == Kind::Pending; }

  // `error` is set for Failed only.
  pb::tarvel::supervisor::AsyncEventState to_pb() const;
  // PENDING, TIMEOUT and SUCCESS ignore `error`; FAIL needs it and converts
  // its execution error.
  static ConvertResult<AsyncEventState> from_pb(pb::tarvel::supervisor::AsyncEventState message);

  bool operator==(const AsyncEventState&) const = default;
};

// The state of a data migration.
struct MigrationState {
  AsyncEventState inner{};
  tarvel::Version version{};
  // Absent until the workflow records the migrated data's hash.
  std::optional<tarvel_crypto::Hash> reference_state_hash{};

  // Replaces `inner` and `version`; keeps the reference hash.
  void update(AsyncEventState state, tarvel::Version new_version);

  // An absent reference hash is written as an empty Hash message.
  pb::tarvel::supervisor::MigrationState to_pb() const;
  // Empty reference data is absent; 32 bytes, zeros included, are present.
  static ConvertResult<MigrationState> from_pb(pb::tarvel::supervisor::MigrationState message);

  bool operator==(const MigrationState&) const = default;
};

namespace detail {
// Stops: a request key is written into exactly `size()` bytes.
[[noreturn]] void key_buffer_mismatch(std::size_t available, std::size_t needed);

// A request as an index key: its protocol-buffer bytes, written into a
// buffer of exactly their length.
template <typename R>
struct RequestKeyCodec : tarvel_merkledb::RecordKeyCodec<R> {
  static std::size_t write(const R& key, std::span<std::uint8_t> out) {
    const auto bytes = tarvel_merkledb::to_bytes(key);
    if (out.size() != bytes.size()) key_buffer_mismatch(out.size(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return bytes.size();
  }
};
}  // namespace detail

}  // namespace tarvel_supervisor

// The configuration's encoding failure names the record, not its message.
template <>
struct tarvel_merkledb::ValueCodec<tarvel_supervisor::SupervisorConfig> {
  static Bytes to_bytes(const tarvel_supervisor::SupervisorConfig& config);
  static std::expected<tarvel_supervisor::SupervisorConfig, ValueError> from_bytes(ByteSpan in);
};

template <>
struct tarvel_merkledb::KeyCodec<tarvel_supervisor::DeployRequest>
    : tarvel_supervisor::detail::RequestKeyCodec<tarvel_supervisor::DeployRequest> {};
template <>
struct tarvel_merkledb::KeyCodec<tarvel_supervisor::MigrationRequest>
    : tarvel_supervisor::detail::RequestKeyCodec<tarvel_supervisor::MigrationRequest> {};
