/*
 * Turns the supervisor's records to and from JSON and answers its HTTP endpoints. `wire` binds
 * paths to the coroutine handlers, which fall into two groups. Writing handlers serialise their
 * record and pass it to `broadcast`, which sends it as a transaction signed with the node's
 * service key. Reading handlers take a snapshot and copy one value or list out of it. Status
 * queries arrive as flat text and pass through `try_into` to become the exact record used as key
 * in the state indexes. The handlers share no mutable state and change no index themselves.
 */
#include "tarvel_supervisor/api.h"

#include <string_view>
#include <utility>

#include "tarvel/blockchain/schema.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_builtin/api.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_proto/base64.h"
#include "tarvel_supervisor/schema.h"

namespace tarvel_supervisor {

namespace mdb = tarvel_merkledb;
namespace rec = tarvel_records;
using tarvel_api::Error;
using tarvel_builtin::ServiceApiState;
using Json = nlohmann::ordered_json;

// ---- JSON reading ---------------------------------------------------------------

namespace {

// Takes the decoded bytes out of their base64 wrapper, so records can hold plain `Bytes` while
// their JSON carries text. It is passed as the reader of a single field, because the byte type
// itself has no base64 reading of its own here.
rec::Result<Bytes> read_base64(const rec::Node& node) {
  auto value = rec::read<tarvel_proto::ProtobufBase64>(node);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::move(value->bytes);
}

// A height is a bare number in JSON; only the C++ side wraps it in `Height`.
rec::Result<Height> read_height(const rec::Node& node) {
  auto value = rec::read<std::uint64_t>(node);
  if (!value) return std::unexpected(std::move(value.error()));
  return Height{*value};
}

// The seven kinds of change, in the order of the change's alternatives.
constexpr std::string_view CHANGE_KINDS[] = {"consensus",     "service",        "start_service", "stop_service",
                                             "resume_service", "freeze_service", "unload_artifact"};

// Lifts the result for one carried record into a result for the whole change, so every branch of
// the switch below can assign to the same variable. An error passes through unchanged and gets its
// place and key later, in one spot.
template <typename T>
rec::Result<ConfigChange> carried(rec::Result<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return ConfigChange{std::move(*value)};
}

}  // namespace

// The unnamed second parameter carries no data and only selects the overload for the wanted type.
// The field table is built on the first call and shared afterwards. `seed` may be left out; the
// other three members must be present.
rec::Result<DeployRequest> read_value(const rec::Node& node, std::type_identity<DeployRequest>) {
  static const auto fields = rec::Fields<DeployRequest>("DeployRequest")
                                 .required("artifact", &DeployRequest::artifact)
                                 .required("spec", &DeployRequest::spec, read_base64)
                                 .required("deadline_height", &DeployRequest::deadline_height, read_height)
                                 .defaulted("seed", &DeployRequest::seed);
  return fields.read(node);
}

// Same scheme as the deploy request. `new_artifact` is read as a structured artifact id here,
// while the query form below takes it as text.
rec::Result<MigrationRequest> read_value(const rec::Node& node, std::type_identity<MigrationRequest>) {
  static const auto fields = rec::Fields<MigrationRequest>("MigrationRequest")
                                 .required("new_artifact", &MigrationRequest::new_artifact)
                                 .required("service", &MigrationRequest::service)
                                 .required("deadline_height", &MigrationRequest::deadline_height, read_height)
                                 .defaulted("seed", &MigrationRequest::seed);
  return fields.read(node);
}

// Picks the record type from the single member's name, then reads that member's value as the
// record. `to_json` for `ConfigChange` writes the same shape, so the two must change together.
rec::Result<ConfigChange> read_value(const rec::Node& node, std::type_identity<ConfigChange>) {
  // Externally tagged: an object of exactly one member, whose name is the
  // kind and whose value the carried record. A bare name carries nothing
  // and is refused as the wrong type.
  if (node.kind != rec::Node::Kind::Object) {
    return std::unexpected(std::move(rec::Error::invalid_type(node, "enum ConfigChange").at(node)));
  }
  // Zero members name no kind and two would be ambiguous: an object with both "stop_service" and
  // "freeze_service" has size 2 and is refused. Past this check `members.front()` is valid.
  if (node.members.size() != 1) {
    return std::unexpected(
        std::move(rec::Error::invalid_length(node.members.size(), "map containing 1 entry").at(node)));
  }
  const auto& member = node.members.front();
  // The variant matcher takes a node, not a bare key, so the key is wrapped in a string node that
  // keeps the source of the enclosing object.
  rec::Node name;
  name.kind = rec::Node::Kind::String;
  name.source = node.source;
  name.text = member.key;
  auto kind = rec::detail::read_variant_index(name, CHANGE_KINDS);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const auto& value = member.value;
  // A result needs some content from the start; this error is a placeholder that each branch, the
  // default included, overwrites.
  rec::Result<ConfigChange> change = std::unexpected(rec::Error::custom(""));
  // The index found in `CHANGE_KINDS` doubles as the index of the change's alternative. For
  // {"stop_service": {"instance_id": 5}} the key is entry 3, the `STOP_SERVICE` branch runs and
  // the result holds a `StopService` for instance 5.
  switch (*kind) {
    case ConfigChange::CONSENSUS:
      change = carried(rec::read<tarvel::ConsensusConfig>(value));
      break;
    case ConfigChange::SERVICE: {
      static const auto fields = rec::Fields<ServiceConfig>("ServiceConfig")
                                     .required("instance_id", &ServiceConfig::instance_id)
                                     .required("params", &ServiceConfig::params, read_base64);
      change = carried(fields.read(value));
      break;
    }
    case ConfigChange::START_SERVICE: {
      static const auto fields = rec::Fields<StartService>("StartService")
                                     .required("artifact", &StartService::artifact)
                                     .required("name", &StartService::name)
                                     .required("config", &StartService::config, read_base64);
      change = carried(fields.read(value));
      break;
    }
    case ConfigChange::STOP_SERVICE: {
      static const auto fields =
          rec::Fields<StopService>("StopService").required("instance_id", &StopService::instance_id);
      change = carried(fields.read(value));
      break;
    }
    case ConfigChange::RESUME_SERVICE: {
      static const auto fields = rec::Fields<ResumeService>("ResumeService")
                                     .required("instance_id", &ResumeService::instance_id)
                                     .required("params", &ResumeService::params, read_base64);
      change = carried(fields.read(value));
      break;
    }
    case ConfigChange::FREEZE_SERVICE: {
      static const auto fields =
          rec::Fields<FreezeService>("FreezeService").required("instance_id", &FreezeService::instance_id);
      change = carried(fields.read(value));
      break;
    }
    // Takes what the cases above leave, which is "unload_artifact", entry 6. A kind added to the
    // table without a case of its own would land here and be read as an `UnloadArtifact`.
    default: {
      static const auto fields =
          rec::Fields<UnloadArtifact>("UnloadArtifact").required("artifact_id", &UnloadArtifact::artifact_id);
      change = carried(fields.read(value));
      break;
    }
  }
  // Done once after the switch, so an error in any carried record names both its place and the
  // kind it was found under.
  if (!change) change.error().at(value).inside_key(member.key);
  return change;
}

// All three members are required, the configuration number included. Each element of `changes`
// goes through the `ConfigChange` reader above; an empty list is not refused here.
rec::Result<ConfigPropose> read_value(const rec::Node& node, std::type_identity<ConfigPropose>) {
  static const auto fields = rec::Fields<ConfigPropose>("ConfigPropose")
                                 .required("actual_from", &ConfigPropose::actual_from, read_height)
                                 .required("changes", &ConfigPropose::changes)
                                 .required("configuration_number", &ConfigPropose::configuration_number);
  return fields.read(node);
}

rec::Result<ConfigVote> read_value(const rec::Node& node, std::type_identity<ConfigVote>) {
  static const auto fields = rec::Fields<ConfigVote>("ConfigVote").required("propose_hash", &ConfigVote::propose_hash);
  return fields.read(node);
}

// Reads the artifact and spec as plain text. Parsing them is left to `try_into`, so a malformed
// one is answered with that function's titled bad request.
rec::Result<DeployInfoQuery> read_value(const rec::Node& node, std::type_identity<DeployInfoQuery>) {
  static const auto fields = rec::Fields<DeployInfoQuery>("DeployInfoQuery")
                                 .required("artifact", &DeployInfoQuery::artifact)
                                 .required("spec", &DeployInfoQuery::spec)
                                 .required("deadline_height", &DeployInfoQuery::deadline_height)
                                 .defaulted("seed", &DeployInfoQuery::seed);
  return fields.read(node);
}

rec::Result<MigrationInfoQuery> read_value(const rec::Node& node, std::type_identity<MigrationInfoQuery>) {
  static const auto fields = rec::Fields<MigrationInfoQuery>("MigrationInfoQuery")
                                 .required("new_artifact", &MigrationInfoQuery::new_artifact)
                                 .required("service", &MigrationInfoQuery::service)
                                 .required("deadline_height", &MigrationInfoQuery::deadline_height)
                                 .defaulted("seed", &MigrationInfoQuery::seed);
  return fields.read(node);
}

// Builds the key for `deploy_states`. The whole record is the key, so the query must repeat
// artifact, spec, deadline and seed exactly as they were requested; another seed means another
// request. The artifact is parsed first, and the first failure is the one reported.
std::expected<DeployRequest, Error> DeployInfoQuery::try_into() const {
  const auto invalid = [](std::string_view detail) {
    return std::unexpected(Error::bad_request().title("Invalid deploy request query").detail(detail));
  };
  auto parsed = tarvel::ArtifactId::from_str(artifact);
  if (!parsed) return invalid(parsed.error().message());
  auto bytes = tarvel_proto::ProtobufBase64::decode(spec);
  if (!bytes) return invalid(bytes.error());
  return DeployRequest{std::move(*parsed), std::move(*bytes), Height{deadline_height}, seed};
}

// Only the artifact needs parsing; the service name is taken as it is. As with deployments, all
// four values together form the key.
std::expected<MigrationRequest, Error> MigrationInfoQuery::try_into() const {
  auto parsed = tarvel::ArtifactId::from_str(new_artifact);
  if (!parsed) {
    return std::unexpected(
        Error::bad_request().title("Invalid migration request query").detail(parsed.error().message()));
  }
  return MigrationRequest{std::move(*parsed), service, Height{deadline_height}, seed};
}

// ---- JSON writing ---------------------------------------------------------------

void to_json(Json& json, const SupervisorConfig& value) { json = Json{{"mode", to_string(value.mode)}}; }

// The counterpart of the `ConfigChange` reader: one object with one member, named after the kind.
// Byte fields go out as base64, matching `read_base64`.
void to_json(Json& json, const ConfigChange& value) {
  const auto base64 = [](const Bytes& bytes) { return tarvel_proto::ProtobufBase64::encode(bytes); };
  Json carried = std::visit(
      [&](const auto& record) -> Json {
        using T = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<T, tarvel::ConsensusConfig>) {
          return Json(record);
        } else if constexpr (std::is_same_v<T, ServiceConfig>) {
          return Json{{"instance_id", record.instance_id}, {"params", base64(record.params)}};
        } else if constexpr (std::is_same_v<T, StartService>) {
          return Json{{"artifact", record.artifact}, {"name", record.name}, {"config", base64(record.config)}};
        } else if constexpr (std::is_same_v<T, ResumeService>) {
          return Json{{"instance_id", record.instance_id}, {"params", base64(record.params)}};
        } else if constexpr (std::is_same_v<T, UnloadArtifact>) {
          return Json{{"artifact_id", record.artifact_id}};
        } else {
          // Covers `StopService` and `FreezeService`, which carry nothing but the instance id. A
          // new alternative with an `instance_id` would also compile into this branch, and its
          // other fields would be dropped silently.
          return Json{{"instance_id", record.instance_id}};
        }
      },
      value.value);
  json = Json::object();
  // The variant's index selects the name, so the order of the alternatives and of `CHANGE_KINDS`
  // must stay equal. A `FreezeService` has index 5 and is written under "freeze_service".
  json[std::string(CHANGE_KINDS[value.value.index()])] = std::move(carried);
}

// The ordered JSON type keeps insertion order, so members appear in the order assigned here.
void to_json(Json& json, const ConfigPropose& value) {
  json = Json::object();
  json["actual_from"] = value.actual_from.value;
  json["changes"] = value.changes;
  json["configuration_number"] = value.configuration_number;
}

void to_json(Json& json, const ConfigProposalWithHash& value) {
  json = Json::object();
  json["propose_hash"] = value.propose_hash;
  json["config_propose"] = value.config_propose;
}

// Three kinds are bare strings; a failure is an object with the single member "failed", holding
// height and error. Clients must therefore accept both a string and an object.
void to_json(Json& json, const AsyncEventState& value) {
  switch (value.kind) {
    case AsyncEventState::Kind::Pending:
      json = "pending";
      return;
    case AsyncEventState::Kind::Timeout:
      json = "timeout";
      return;
    case AsyncEventState::Kind::Succeed:
      json = "succeed";
      return;
    case AsyncEventState::Kind::Failed:
      break;
  }
  Json failed = Json::object();
  // A failed state without its failure record is still written in full, with height 0 and a
  // default error.
  failed["height"] = value.failure ? value.failure->height.value : 0;
  failed["error"] = value.failure ? value.failure->error : tarvel::ExecutionError();
  json = Json{{"failed", std::move(failed)}};
}

// The version goes out as text, beside the state rather than inside it.
void to_json(Json& json, const MigrationState& value) {
  json = Json::object();
  json["state"] = value.inner;
  json["version"] = value.version.to_string();
}

void to_json(Json& json, const DispatcherInfo& value) {
  json = Json::object();
  json["artifacts"] = value.artifacts;
  json["services"] = value.services;
}

// ---- Handlers ---------------------------------------------------------------------

namespace {

// Handlers return refusals as values of this type, so an error travels the same path as an answer.
template <typename T>
using Answer = boost::asio::awaitable<std::expected<T, Error>>;

using tarvel_api::NoQuery;

// Opened anew for each request over the snapshot of that request, so one answer never mixes two
// states of the database.
SchemaImpl<const mdb::Snapshot*> schema_of(const ServiceApiState& state) { return open_schema(state.service_data()); }

// Signs `arguments` as a call of the supervisor's own method `method` with
// the node's service key and hands it to the node. Only a validator's node
// (and an active supervisor) has the broadcaster to do so. Everything is
// taken by value and every awaited value is a named local: the coroutine
// frame owns all it uses.
Answer<tarvel_crypto::Hash> broadcast(std::optional<tarvel_builtin::Broadcaster> broadcaster, std::uint32_t method,
                                      Bytes arguments, std::string failure_title) {
  // Checked before a call is built, so without a broadcaster nothing is signed or sent.
  if (!broadcaster) {
    co_return std::unexpected(Error::bad_request().title("Invalid broadcast request").detail("Nod is not a validator"));
  }
  // The empty interface name addresses the supervisor's own interface; `method` must be an id from
  // `SupervisorInterface`.
  const tarvel::MethodDescriptor descriptor{"", method};
  auto pending = tarvel_builtin::generic_call(*broadcaster, descriptor, std::move(arguments));
  tarvel_builtin::BroadcastResult sent = co_await std::move(pending);
  // The cause becomes the error's text and the caller's title says which operation failed. On
  // success the answer is only a hash; it does not tell how the transaction ends.
  if (!sent) co_return std::unexpected(Error::internal(sent.error().message()).title(failure_title));
  co_return *sent;
}

// Not a coroutine itself: it serialises the request and takes the broadcaster before returning,
// and `broadcast` keeps both in its own frame. The parameters here may thus die on return. The
// three functions below work the same way, and the number each passes is the method id in
// `SupervisorInterface`.
Answer<tarvel_crypto::Hash> deploy_artifact(ServiceApiState state, DeployRequest request) {
  return broadcast(state.broadcaster(), 0, mdb::to_bytes(request), "Artifact deploy request failed");
}
Answer<tarvel_crypto::Hash> migrate(ServiceApiState state, MigrationRequest request) {
  return broadcast(state.broadcaster(), 4, mdb::to_bytes(request), "Migration start request failed");
}
Answer<tarvel_crypto::Hash> propose_config(ServiceApiState state, ConfigPropose propose) {
  return broadcast(state.broadcaster(), 2, mdb::to_bytes(propose), "Config propose failed");
}
Answer<tarvel_crypto::Hash> confirm_config(ServiceApiState state, ConfigVote vote) {
  return broadcast(state.broadcaster(), 3, mdb::to_bytes(vote), "Config vote failed");
}

// Before the first proposal the entry is absent and the answer is 0, not an error.
Answer<std::uint64_t> configuration_number(ServiceApiState state, NoQuery) {
  co_return schema_of(state).configuration_number.get().value_or(0);
}

// Has no not-found answer of its own: `load_config` stops when no configuration is stored.
Answer<SupervisorConfig> supervisor_config(ServiceApiState state, NoQuery) {
  co_return load_config(schema_of(state));
}

Answer<AsyncEventState> deploy_status(ServiceApiState state, DeployInfoQuery query) {
  auto request = query.try_into();
  if (!request) co_return std::unexpected(std::move(request.error()));
  // Reached only with a well-formed query, so a malformed one is a bad request and an unknown one
  // is not found. The temporary schema lasts until the end of this statement, and the state found
  // is moved out afterwards.
  auto found = schema_of(state).deploy_states.get(*request);
  if (!found) co_return std::unexpected(Error::not_found().title("No corresponding deploy request found"));
  co_return std::move(*found);
}

// Follows `deploy_status` step by step, over `migration_states`.
Answer<MigrationState> migration_status(ServiceApiState state, MigrationInfoQuery query) {
  auto request = query.try_into();
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto found = schema_of(state).migration_states.get(*request);
  if (!found) co_return std::unexpected(Error::not_found().title("No corresponding migration request found"));
  co_return std::move(*found);
}

// Comes from the core's data, so the supervisor's indexes are not opened.
Answer<tarvel::ConsensusConfig> consensus_config(ServiceApiState state, NoQuery) {
  co_return state.data().for_core().consensus_config();
}

// The pending proposal, or null.
Answer<Json> config_proposal(ServiceApiState state, NoQuery) {
  const auto pending = schema_of(state).pending_proposal.get();
  co_return pending ? Json(*pending) : Json(nullptr);
}

// Lists what the dispatcher records, not what the supervisor keeps. Nothing is filtered by status,
// so stopped or frozen services appear too and clients must look at each record's status.
Answer<DispatcherInfo> services(ServiceApiState state, NoQuery) {
  const auto dispatcher = tarvel::for_dispatcher(state.held_snapshot());
  DispatcherInfo info;
  // Only the keys, the artifact ids, are kept; the state stored with each is dropped. For
  // instances below it is the reverse: the records are kept without their keys.
  auto artifacts = dispatcher.artifacts().iter();
  while (auto entry = artifacts.next()) info.artifacts.push_back(std::move(entry->first));
  auto instances = dispatcher.instances().values();
  while (auto instance = instances.next()) info.services.push_back(std::move(*instance));
  co_return info;
}

}  // namespace

// The four endpoints that send transactions belong in the private scope, because each acts in the
// name of this validator with its service key. The two methods that report outcomes, 1 and 5, have
// no endpoint.
void wire(tarvel_builtin::ServiceApiBuilder& builder) {
  builder.private_scope()
      .pb_endpoint_mut("deploy-artifact", &deploy_artifact)
      .pb_endpoint_mut("migrate", &migrate)
      .pb_endpoint_mut("propose-config", &propose_config)
      .pb_endpoint_mut("confirm-config", &confirm_config)
      .endpoint("configuration-number", &configuration_number)
      .endpoint("supervisor-config", &supervisor_config)
      .endpoint("deploy-status", &deploy_status)
      .endpoint("migration-status", &migration_status);
  // These three only read, and need no broadcaster, so they answer on nodes that are not
  // validators as well.
  builder.public_scope()
      .endpoint("consensus-config", &consensus_config)
      .endpoint("config-proposal", &config_proposal)
      .endpoint("services", &services);
}

}  // namespace tarvel_supervisor
