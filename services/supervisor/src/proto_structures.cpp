/*
 * Converts the supervisor's records to and from their protobuf messages, renders them as debug
 * text and stores the supervisor configuration as bytes. A to_pb() copies the record into a fresh
 * message, and nested records convert themselves on the way. A from_pb() takes its message by
 * value, moves the parts out and returns the first conversion error it meets, so no half-built
 * record reaches the caller. ConfigChange and AsyncEventState choose their conversion by variant
 * position or kind, and the codec at the end joins these conversions to the encoder and decoder.
 */
#include "tarvel_supervisor/proto_structures.h"

#include <fmt/core.h>

#include "tarvel/helpers/proto.h"
#include "tarvel_base/panic.h"
#include "tarvel_base/quoted.h"

namespace tarvel_supervisor {

namespace pbs = pb::tarvel::supervisor;
using tarvel_proto::ConvertError;
using tarvel_proto::from_pb_field;

namespace {

// "[1, 2]": bytes in decimal.
std::string debug_bytes(const Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The separator goes in front of every element but the first, so one byte 7 gives "[7]" and
    // empty input gives "[]".
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// T cannot be deduced from the argument, so callers spell out the record they were meant to
// return. This lets the error of a nested conversion, whose result has another type, be passed on
// under the outer record's type.
template <typename T>
ConvertResult<T> fail(ConvertError error) {
  return std::unexpected(std::move(error));
}

}  // namespace

// ------------------------------------------------------------------- Mode

std::string_view to_string(Mode mode) { return mode == Mode::Decentralized ? "decentralized" : "simple"; }

// These capitalized names are for debug text only. mode_from_str() does not accept them; it reads
// the lower-case names that to_string() gives.
std::string_view debug_string(Mode mode) { return mode == Mode::Decentralized ? "Decentralized" : "Simple"; }

// The match is exact and case-sensitive: "simple" is accepted, while "Simple" or an empty text
// gives an error that quotes the input.
ConvertResult<Mode> mode_from_str(std::string_view text) {
  if (text == "simple") return Mode::Simple;
  if (text == "decentralized") return Mode::Decentralized;
  return fail<Mode>(
      ConvertError("Invalid supervisor mode: " + std::string(text) + ". Should be 'simple' or 'decentralized'"));
}

pbs::Config SupervisorConfig::to_pb() const {
  pbs::Config m;
  // The cast goes by number, so the enumerators of Mode and pbs::SupervisorMode must keep equal
  // values. Reordering one of the enums alone would silently swap the modes in stored
  // configurations.
  m.mode = static_cast<pbs::SupervisorMode>(mode);
  return m;
}

ConvertResult<SupervisorConfig> SupervisorConfig::from_pb(pbs::Config message) {
  return SupervisorConfig{static_cast<Mode>(message.mode)};
}

// ------------------------------------------------------- transaction records

pbs::DeployRequest DeployRequest::to_pb() const {
  pbs::DeployRequest m;
  m.artifact = tarvel_proto::to_pb(artifact);
  m.spec = spec;
  m.deadline_height = deadline_height.value;
  m.seed = seed;
  return m;
}

ConvertResult<DeployRequest> DeployRequest::from_pb(pbs::DeployRequest message) {
  // The artifact is the only part here whose conversion can fail, so it is checked before the
  // other members are moved into the record.
  auto artifact = from_pb_field<ArtifactId>(std::move(message.artifact));
  if (!artifact) return fail<DeployRequest>(std::move(artifact.error()));
  return DeployRequest{std::move(*artifact), std::move(message.spec), Height{message.deadline_height}, message.seed};
}

std::string DeployRequest::debug_string() const {
  // The spec is printed byte by byte in decimal, so the text grows with its size: a spec of bytes
  // 10 and 255 appears as "spec: [10, 255]".
  return "DeployRequest { artifact: " + artifact.debug_string() + ", spec: " + debug_bytes(spec) +
         ", deadline_height: " + tarvel::debug_string(deadline_height) + ", seed: " + std::to_string(seed) + " }";
}

pbs::DeployResult DeployResult::to_pb() const {
  pbs::DeployResult m;
  m.request = request.to_pb();
  m.result = result.to_pb();
  return m;
}

ConvertResult<DeployResult> DeployResult::from_pb(pbs::DeployResult message) {
  // The request is converted before the result. If both are bad, the caller sees only the error of
  // the request.
  auto request = from_pb_field<DeployRequest>(std::move(message.request));
  if (!request) return fail<DeployResult>(std::move(request.error()));
  auto result = from_pb_field<tarvel::ExecutionStatus>(std::move(message.result));
  if (!result) return fail<DeployResult>(std::move(result.error()));
  return DeployResult{std::move(*request), std::move(*result)};
}

pbs::MigrationRequest MigrationRequest::to_pb() const {
  pbs::MigrationRequest m;
  m.new_artifact = tarvel_proto::to_pb(new_artifact);
  m.service = service;
  m.deadline_height = deadline_height.value;
  m.seed = seed;
  return m;
}

ConvertResult<MigrationRequest> MigrationRequest::from_pb(pbs::MigrationRequest message) {
  auto artifact = from_pb_field<ArtifactId>(std::move(message.new_artifact));
  if (!artifact) return fail<MigrationRequest>(std::move(artifact.error()));
  // Aggregate initialization fills the members by position, so this order must follow their
  // declaration order in MigrationRequest.
  return MigrationRequest{std::move(*artifact), std::move(message.service), Height{message.deadline_height},
                          message.seed};
}

std::string MigrationRequest::debug_string() const {
  // The service name goes through quoted(), unlike the numbers around it, which keeps the text's
  // bounds visible in the output.
  return "MigrationRequest { new_artifact: " + new_artifact.debug_string() + ", service: " + tarvel::quoted(service) +
         ", deadline_height: " + tarvel::debug_string(deadline_height) + ", seed: " + std::to_string(seed) + " }";
}

pbs::MigrationResult MigrationResult::to_pb() const {
  pbs::MigrationResult m;
  m.request = request.to_pb();
  m.status = status.to_pb();
  return m;
}

ConvertResult<MigrationResult> MigrationResult::from_pb(pbs::MigrationResult message) {
  auto request = from_pb_field<MigrationRequest>(std::move(message.request));
  if (!request) return fail<MigrationResult>(std::move(request.error()));
  // The status is reached only after the request has converted, and the record is built only when
  // both have succeeded.
  auto status = from_pb_field<tarvel::MigrationStatus>(std::move(message.status));
  if (!status) return fail<MigrationResult>(std::move(status.error()));
  return MigrationResult{std::move(*request), std::move(*status)};
}

pbs::ConfigVote ConfigVote::to_pb() const {
  pbs::ConfigVote m;
  m.propose_hash = tarvel_proto::to_pb(propose_hash);
  return m;
}

ConvertResult<ConfigVote> ConfigVote::from_pb(pbs::ConfigVote message) {
  auto hash = from_pb_field<tarvel_crypto::Hash>(std::move(message.propose_hash));
  if (!hash) return fail<ConfigVote>(std::move(hash.error()));
  return ConfigVote{*hash};
}

// ------------------------------------------------------ configuration changes

pbs::ServiceConfig ServiceConfig::to_pb() const {
  pbs::ServiceConfig m;
  m.instance_id = instance_id;
  m.params = params;
  return m;
}

ConvertResult<ServiceConfig> ServiceConfig::from_pb(pbs::ServiceConfig message) {
  // The params stay opaque bytes: they are moved across without being parsed, so this conversion
  // has no error path of its own.
  return ServiceConfig{message.instance_id, std::move(message.params)};
}

std::string ServiceConfig::debug_string() const {
  return "ServiceConfig { instance_id: " + std::to_string(instance_id) + ", params: " + debug_bytes(params) + " }";
}

pbs::StartService StartService::to_pb() const {
  pbs::StartService m;
  m.artifact = tarvel_proto::to_pb(artifact);
  m.name = name;
  m.config = config;
  return m;
}

ConvertResult<StartService> StartService::from_pb(pbs::StartService message) {
  auto artifact = from_pb_field<ArtifactId>(std::move(message.artifact));
  if (!artifact) return fail<StartService>(std::move(artifact.error()));
  return StartService{std::move(*artifact), std::move(message.name), std::move(message.config)};
}

std::string StartService::debug_string() const {
  return "StartService { artifact: " + artifact.debug_string() + ", name: " + tarvel::quoted(name) +
         ", config: " + debug_bytes(config) + " }";
}

pbs::StopService StopService::to_pb() const {
  pbs::StopService m;
  m.instance_id = instance_id;
  return m;
}

ConvertResult<StopService> StopService::from_pb(pbs::StopService message) { return StopService{message.instance_id}; }

std::string StopService::debug_string() const {
  return "StopService { instance_id: " + std::to_string(instance_id) + " }";
}

pbs::ResumeService ResumeService::to_pb() const {
  pbs::ResumeService m;
  m.instance_id = instance_id;
  m.params = params;
  return m;
}

ConvertResult<ResumeService> ResumeService::from_pb(pbs::ResumeService message) {
  // Members are matched by name between record and message, so the different field number of
  // params in this message plays no part here.
  return ResumeService{message.instance_id, std::move(message.params)};
}

std::string ResumeService::debug_string() const {
  return "ResumeService { instance_id: " + std::to_string(instance_id) + ", params: " + debug_bytes(params) + " }";
}

pbs::FreezeService FreezeService::to_pb() const {
  pbs::FreezeService m;
  m.instance_id = instance_id;
  return m;
}

ConvertResult<FreezeService> FreezeService::from_pb(pbs::FreezeService message) {
  return FreezeService{message.instance_id};
}

std::string FreezeService::debug_string() const {
  return "FreezeService { instance_id: " + std::to_string(instance_id) + " }";
}

pbs::UnloadArtifact UnloadArtifact::to_pb() const {
  pbs::UnloadArtifact m;
  m.artifact_id = tarvel_proto::to_pb(artifact_id);
  return m;
}

ConvertResult<UnloadArtifact> UnloadArtifact::from_pb(pbs::UnloadArtifact message) {
  auto artifact = from_pb_field<ArtifactId>(std::move(message.artifact_id));
  if (!artifact) return fail<UnloadArtifact>(std::move(artifact.error()));
  return UnloadArtifact{std::move(*artifact)};
}

std::string UnloadArtifact::debug_string() const {
  return "UnloadArtifact { artifact_id: " + artifact_id.debug_string() + " }";
}

// Picks the message member that corresponds to the alternative held in value. The plain constants
// are positions in this record's variant and the M:: ones are positions in the message's variant.
// The two sets need not be equal, so an index must not be carried from one to the other.
pbs::ConfigChange ConfigChange::to_pb() const {
  using M = pbs::ConfigChange;
  M m;
  switch (value.index()) {
    case CONSENSUS:
      m.kind.emplace<M::CONSENSUS>(std::get<CONSENSUS>(value).to_pb());
      break;
    case SERVICE:
      m.kind.emplace<M::SERVICE>(std::get<SERVICE>(value).to_pb());
      break;
    case START_SERVICE:
      m.kind.emplace<M::START_SERVICE>(std::get<START_SERVICE>(value).to_pb());
      break;
    case STOP_SERVICE:
      m.kind.emplace<M::STOP_SERVICE>(std::get<STOP_SERVICE>(value).to_pb());
      break;
    case RESUME_SERVICE:
      m.kind.emplace<M::RESUME_SERVICE>(std::get<RESUME_SERVICE>(value).to_pb());
      break;
    case FREEZE_SERVICE:
      m.kind.emplace<M::FREEZE_SERVICE>(std::get<FREEZE_SERVICE>(value).to_pb());
      break;
    // UNLOAD_ARTIFACT has no case of its own. An alternative added without a case would end up
    // here, and std::get would throw std::bad_variant_access because the variant holds something
    // else.
    default:
      m.kind.emplace<M::UNLOAD_ARTIFACT>(std::get<UNLOAD_ARTIFACT>(value).to_pb());
      break;
  }
  return m;
}

namespace {
// The member `I` of the message's oneof converted into alternative `J`.
template <std::size_t J, std::size_t I>
ConvertResult<ConfigChange> convert_member(pbs::ConfigChange& message) {
  using Record = std::variant_alternative_t<J, ConfigChange::Value>;
  auto record = Record::from_pb(std::move(std::get<I>(message.kind)));
  if (!record) return fail<ConfigChange>(std::move(record.error()));
  // Constructing by position rather than by type keeps the chosen alternative explicit, so it
  // stays right even if two alternatives had the same type.
  return ConfigChange{ConfigChange::Value(std::in_place_index<J>, std::move(*record))};
}
}  // namespace

// Reverses to_pb() by switching on the message's variant. Each case turns the runtime index into
// template arguments, which convert_member() needs at compile time.
ConvertResult<ConfigChange> ConfigChange::from_pb(pbs::ConfigChange message) {
  using M = pbs::ConfigChange;
  switch (message.kind.index()) {
    case M::CONSENSUS:
      return convert_member<CONSENSUS, M::CONSENSUS>(message);
    case M::SERVICE:
      return convert_member<SERVICE, M::SERVICE>(message);
    case M::START_SERVICE:
      return convert_member<START_SERVICE, M::START_SERVICE>(message);
    case M::STOP_SERVICE:
      return convert_member<STOP_SERVICE, M::STOP_SERVICE>(message);
    case M::RESUME_SERVICE:
      return convert_member<RESUME_SERVICE, M::RESUME_SERVICE>(message);
    case M::FREEZE_SERVICE:
      return convert_member<FREEZE_SERVICE, M::FREEZE_SERVICE>(message);
    case M::UNLOAD_ARTIFACT:
      return convert_member<UNLOAD_ARTIFACT, M::UNLOAD_ARTIFACT>(message);
    // Reached when the message holds none of the seven members, so a change without content is an
    // error and not a default change.
    default:
      return fail<ConfigChange>(ConvertError("Failed to decode #name from protobuf"));
  }
}

std::string ConfigChange::debug_string() const {
  switch (value.index()) {
    case CONSENSUS:
      // The consensus configuration is rendered by a free function, while the other alternatives
      // have a debug_string() member.
      return "Consensus(" + tarvel::debug_string(std::get<CONSENSUS>(value)) + ")";
    case SERVICE:
      return "Service(" + std::get<SERVICE>(value).debug_string() + ")";
    case START_SERVICE:
      return "StartService(" + std::get<START_SERVICE>(value).debug_string() + ")";
    case STOP_SERVICE:
      return "StopService(" + std::get<STOP_SERVICE>(value).debug_string() + ")";
    case RESUME_SERVICE:
      return "ResumeService(" + std::get<RESUME_SERVICE>(value).debug_string() + ")";
    case FREEZE_SERVICE:
      return "FreezeService(" + std::get<FREEZE_SERVICE>(value).debug_string() + ")";
    default:
      return "UnloadArtifact(" + std::get<UNLOAD_ARTIFACT>(value).debug_string() + ")";
  }
}

pbs::ConfigPropose ConfigPropose::to_pb() const {
  pbs::ConfigPropose m;
  m.actual_from = actual_from.value;
  m.changes.reserve(changes.size());
  // The order of the changes is kept in both directions, and an empty list converts to an empty
  // list.
  for (const auto& change : changes) m.changes.push_back(change.to_pb());
  m.configuration_number = configuration_number;
  return m;
}

ConvertResult<ConfigPropose> ConfigPropose::from_pb(pbs::ConfigPropose message) {
  ConfigPropose propose{Height{message.actual_from}, {}, message.configuration_number};
  propose.changes.reserve(message.changes.size());
  // The loop variable is a non-const reference so that each change can be moved out of the
  // message, which is owned by this function.
  for (auto& change : message.changes) {
    auto record = ConfigChange::from_pb(std::move(change));
    // One bad change rejects the whole proposal: with three changes and a bad second one, the
    // third is never converted and the first is dropped with the local record.
    if (!record) return fail<ConfigPropose>(std::move(record.error()));
    propose.changes.push_back(std::move(*record));
  }
  return propose;
}

std::string ConfigPropose::debug_string() const {
  std::string list = "[";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) list += ", ";
    list += changes[i].debug_string();
  }
  list += "]";
  return "ConfigPropose { actual_from: " + tarvel::debug_string(actual_from) + ", changes: " + list +
         ", configuration_number: " + std::to_string(configuration_number) + " }";
}

// ------------------------------------------------------------ stored states

pbs::ConfigProposalWithHash ConfigProposalWithHash::to_pb() const {
  pbs::ConfigProposalWithHash m;
  m.propose_hash = tarvel_proto::to_pb(propose_hash);
  m.config_propose = config_propose.to_pb();
  return m;
}

ConvertResult<ConfigProposalWithHash> ConfigProposalWithHash::from_pb(pbs::ConfigProposalWithHash message) {
  // The hash is taken over as it was stored. It is not computed again from the proposal, so the
  // two members travel as independent values.
  auto hash = from_pb_field<tarvel_crypto::Hash>(std::move(message.propose_hash));
  if (!hash) return fail<ConfigProposalWithHash>(std::move(hash.error()));
  auto propose = from_pb_field<ConfigPropose>(std::move(message.config_propose));
  if (!propose) return fail<ConfigProposalWithHash>(std::move(propose.error()));
  return ConfigProposalWithHash{*hash, std::move(*propose)};
}

// Only a failed state fills the error member. The other three kinds are fully described by their
// type, and their message leaves error unset.
pbs::AsyncEventState AsyncEventState::to_pb() const {
  using Type = pbs::AsyncEventState::Type;
  pbs::AsyncEventState m;
  switch (kind) {
    case Kind::Pending:
      m.state = Type::PENDING;
      break;
    case Kind::Timeout:
      m.state = Type::TIMEOUT;
      break;
    case Kind::Succeed:
      m.state = Type::SUCCESS;
      break;
    case Kind::Failed: {
      m.state = Type::FAIL;
      // The error is created before failure is looked at, because from_pb() refuses a FAIL message
      // without one.
      auto& info = m.error.emplace();
      if (failure) {
        info.height = failure->height.value;
        info.error = failure->error.to_pb();
      } else {
        // A failed state without details still gets an error, a default-constructed
        // ExecutionError, and the height is left as emplace() made it.
        info.error = tarvel::ExecutionError().to_pb();
      }
      break;
    }
  }
  return m;
}

ConvertResult<AsyncEventState> AsyncEventState::from_pb(pbs::AsyncEventState message) {
  using Type = pbs::AsyncEventState::Type;
  switch (message.state) {
    case Type::TIMEOUT:
      return timeout();
    case Type::SUCCESS:
      return succeed();
    case Type::FAIL: {
      // The cause is needed for FAIL alone. For the other types an error that came along is
      // ignored, so TIMEOUT with an error set still reads as a plain timeout.
      if (!message.error) {
        return fail<AsyncEventState>(
            ConvertError("Protobuf representation of `AsyncEventState` has type `FAIL` but has no cause set"));
      }
      auto error = from_pb_field<tarvel::ExecutionError>(std::move(message.error->error));
      if (!error) return fail<AsyncEventState>(std::move(error.error()));
      return failed(Height{message.error->height}, std::move(*error));
    }
    // PENDING has no case of its own and is handled here.
    default:
      return pending();
  }
}

// Replaces the state and the version together and leaves reference_state_hash as it was, so a
// caller with a new hash has to set that member separately.
void MigrationState::update(AsyncEventState state, tarvel::Version new_version) {
  inner = std::move(state);
  version = std::move(new_version);
}

pbs::MigrationState MigrationState::to_pb() const {
  pbs::MigrationState m;
  m.inner = inner.to_pb();
  m.version = tarvel_proto::to_pb(version);
  m.reference_state_hash = tarvel_proto::to_pb(reference_state_hash);
  return m;
}

ConvertResult<MigrationState> MigrationState::from_pb(pbs::MigrationState message) {
  auto inner = from_pb_field<AsyncEventState>(std::move(message.inner));
  if (!inner) return fail<MigrationState>(std::move(inner.error()));
  auto version = tarvel_proto::from_pb<tarvel::Version>(std::move(message.version));
  if (!version) return fail<MigrationState>(std::move(version.error()));
  // There are two layers here: the outer result says whether the conversion worked, and the inner
  // optional may be empty. The check below therefore tests for a failed conversion, not for a
  // missing hash.
  auto hash = from_pb_field<std::optional<tarvel_crypto::Hash>>(std::move(message.reference_state_hash));
  if (!hash) return fail<MigrationState>(std::move(hash.error()));
  return MigrationState{std::move(*inner), std::move(*version), *hash};
}

namespace detail {
// The parameters come in the opposite order to the message: available 8 and needed 40 reads as a
// key of 40 bytes written into a buffer of 8 bytes.
void key_buffer_mismatch(std::size_t available, std::size_t needed) {
  tarvel::panic(fmt::format("BUG: a request key of {} bytes written into a buffer of {} bytes", needed, available));
}
}  // namespace detail

}  // namespace tarvel_supervisor

namespace tarvel_merkledb {

Bytes ValueCodec<tarvel_supervisor::SupervisorConfig>::to_bytes(const tarvel_supervisor::SupervisorConfig& config) {
  auto bytes = tarvel_proto::encode(config.to_pb());
  // The next line dereferences bytes without another check, so this call must not return when
  // encoding has failed.
  if (!bytes) detail::record_serialize_stop("SupervisorConfig");
  return std::move(*bytes);
}

std::expected<tarvel_supervisor::SupervisorConfig, ValueError>
ValueCodec<tarvel_supervisor::SupervisorConfig>::from_bytes(ByteSpan in) {
  auto message = tarvel_proto::decode<pb::tarvel::supervisor::Config>(in);
  // Bytes that do not decode are reported to the caller as a ValueError holding a copy of the
  // decoder's text, whereas a failed encode in to_bytes() is treated as a stop.
  if (!message) return std::unexpected(ValueError{std::string(message.error().message())});
  // SupervisorConfig::from_pb() returns a value on its only path, which is why value() is called
  // directly. If that function gains an error path, value() would throw here instead of returning
  // a ValueError.
  return tarvel_supervisor::SupervisorConfig::from_pb(std::move(*message)).value();
}

}  // namespace tarvel_merkledb
