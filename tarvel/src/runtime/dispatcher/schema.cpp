/*
 * Keeps the dispatcher's stored records of artifacts and service instances, and changes most of
 * them in two phases. A request is checked first, then written as a pending state along with a
 * mark in a pending index. activate_pending later makes the marked states current but leaves the
 * marks in place; take_pending_artifacts and take_modified_instances then return the marked
 * records and clear the marks, so they must run after it. Migrations use the same path, with this
 * node's script results held in a separate index until the migration is rolled back or completed.
 */
#include "tarvel/runtime/dispatcher/schema.h"

#include <fmt/format.h>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/indexes/proof_map.h"

namespace tarvel {
namespace {

namespace mdb = tarvel_merkledb;

// These panic texts cover broken links between indexes: an ID must lead to a saved instance, and a
// mark to a saved record. No request from a user should produce them, so they are not returned as
// errors.
constexpr std::string_view kMissingInstance = "BUG: Instance identifier exists but the corresponding instance is missing.";
constexpr std::string_view kModifiedNotSaved = "BUG: Instance marked as modified is not saved in `instances`";
constexpr std::string_view kPendingArtifactNotSaved = "Artifact marked as pending is not saved in `artifacts`";

// The helpers below pair each index address with its key and value types. Readers and writers both
// go through them, so the two sides can't disagree on how an entry is encoded.
template <typename A>
auto artifacts_of(const A& access) {
  return mdb::get_proof_map<ArtifactId, ArtifactState>(access, mdb::IndexAddress(ARTIFACTS));
}
// Holds keys only: whether a marked artifact is being deployed or unloaded follows from the status
// in its record.
template <typename A>
auto pending_artifacts(const A& access) {
  return mdb::get_key_set<ArtifactId>(access, mdb::IndexAddress(PENDING_ARTIFACTS));
}
template <typename A>
auto instances_of(const A& access) {
  return mdb::get_proof_map<std::string, InstanceState>(access, mdb::IndexAddress(INSTANCES));
}
// The value carries the migration step, which the instance record does not hold in this form and
// which take_modified_instances passes on.
template <typename A>
auto pending_instances(const A& access) {
  return mdb::get_map<std::string, ModifiedInstanceInfo>(access, mdb::IndexAddress(PENDING_INSTANCES));
}
// Instances are keyed by name, so a lookup by numeric ID goes through this index first.
template <typename A>
auto instance_ids(const A& access) {
  return mdb::get_map<InstanceId, std::string>(access, mdb::IndexAddress(INSTANCE_IDS));
}

template <typename A>
auto local_migration_results(const A& access) {
  return mdb::get_map<std::string, MigrationStatus>(access, mdb::IndexAddress(LOCAL_MIGRATION_RESULTS));
}

// Supplies the verb for error texts. A resolution without a commit hash means a rollback.
std::string_view action_text(const MigrationResolution& resolution) {
  return resolution.commit_hash ? "commit" : "rollback";
}

ExecutionError refusal(CoreError code, std::string description) { return with_description(code, std::move(description)); }

ExecutionError deployed_twice(const ArtifactId& artifact) {
  return refusal(CoreError::ArtifactAlreadyDeployed,
                 fmt::format("Cannot deploy artifact `{}` twice", artifact.to_string()));
}

// Records `artifact` with `status` unless it is recorded already, in any
// status; false (and nothing written) then.
bool record_new_artifact(mdb::Fork* fork, const ArtifactId& artifact, std::vector<std::uint8_t> deploy_spec,
                         ArtifactStatus status) {
  auto records = artifacts_of(fork);
  // An artifact being unloaded still has its record, so it can't be deployed again until
  // activate_pending has removed that record.
  if (records.contains(artifact)) return false;
  records.put(artifact, ArtifactState{std::move(deploy_spec), status});
  return true;
}

}  // namespace

pb::tarvel::runtime::ModifiedInstanceInfo ModifiedInstanceInfo::to_pb() const {
  pb::tarvel::runtime::ModifiedInstanceInfo m;
  // Without a step the field is left untouched, and from_pb reads a value outside 1 to 3 as no
  // step.
  if (migration_step) m.migration_step = static_cast<pb::tarvel::runtime::MigrationStep>(*migration_step);
  return m;
}

tarvel_proto::ConvertResult<ModifiedInstanceInfo> ModifiedInstanceInfo::from_pb(
    pb::tarvel::runtime::ModifiedInstanceInfo message) {
  const auto value = static_cast<std::int32_t>(message.migration_step);
  // Only 1, 2 and 3 become a step; 0 or an unknown number such as 7 gives an empty info, not a
  // conversion error. A new step in the enum would need this bound raised, or it would be dropped
  // silently on reading.
  if (value < 1 || value > 3) return ModifiedInstanceInfo{};
  return ModifiedInstanceInfo{static_cast<MigrationStep>(value)};
}

// A name is looked up directly, an ID through instance_ids first. An unknown name or ID gives
// nullopt.
template <mdb::RawAccess A>
std::optional<InstanceState> Schema<A>::get_instance(InstanceQuery query) const {
  auto states = instances_of(access_);
  if (const auto* name = std::get_if<std::string_view>(&query.value)) return states.get(std::string(*name));
  auto name = instance_ids(access_).get(std::get<InstanceId>(query.value));
  if (!name) return std::nullopt;
  return states.get(*name);
}

// Pending statuses are part of the instance records, so this hash changes as soon as a transition
// is requested, not only when it is activated.
template <mdb::RawAccess A>
tarvel_crypto::Hash Schema<A>::instances_hash() const {
  return instances_of(access_).object_hash();
}

template <mdb::RawAccess A>
std::optional<ArtifactState> Schema<A>::get_artifact(const ArtifactId& artifact) const {
  return artifacts_of(access_).get(artifact);
}

// Reads only. The artifact must be Active, and no service may use it now or be migrating to it.
// The services are scanned until one such reference is found, so the cost grows with their number.
template <mdb::RawAccess A>
typename Schema<A>::Result Schema<A>::check_unloading_artifact(const ArtifactId& artifact) const {
  const auto state = artifacts_of(access_).get(artifact);
  if (!state) {
    return std::unexpected(refusal(CoreError::ArtifactNotDeployed,
                                   fmt::format("Requested to unload artifact `{}`, which is not deployed",
                                               artifact.to_string())));
  }
  if (state->status != ArtifactStatus::Active) {
    return std::unexpected(refusal(CoreError::ArtifactNotDeployed,
                                   fmt::format("Requested to unload artifact `{}`, which has non-active status: {}",
                                               artifact.to_string(), to_string(state->status))));
  }
  const auto states = instances_of(access_);
  auto values = states.values();
  while (auto instance = values.next()) {
    const auto descriptor = instance->spec.as_descriptor().to_string();
    if (instance->associated_artifact() == artifact) {
      return std::unexpected(refusal(
          CoreError::CannotUnloadArtifact,
          fmt::format("Cannot unload artifact `{}`: service `{}` references it as the current artifact",
                      artifact.to_string(), descriptor)));
    }
    // A pending status replaces the current one at activation, so it is the one that counts. For a
    // service migrating to this artifact with a rollback pending, the pending status is stopped
    // and the old target no longer blocks unloading.
    const auto& status = instance->pending_status ? instance->pending_status : instance->status;
    if (status && status->migration && status->migration->target == artifact) {
      return std::unexpected(refusal(
          CoreError::CannotUnloadArtifact,
          fmt::format("Cannot unload artifact `{}`: service `{}` references it as the data migration target",
                      artifact.to_string(), descriptor)));
    }
  }
  return {};
}

// Stores the artifact as Deploying and marks it, so that activate_pending turns it Active. A
// duplicate is refused before the mark is written.
template <mdb::RawAccess A>
typename Schema<A>::Result Schema<A>::add_pending_artifact(const ArtifactId& artifact,
                                                           std::vector<std::uint8_t> deploy_spec)
  requires kWritable
{
  if (!record_new_artifact(access_, artifact, std::move(deploy_spec), ArtifactStatus::Deploying)) {
    return std::unexpected(deployed_twice(artifact));
  }
  pending_artifacts(access_).insert(artifact);
  return {};
}

// Skips the Deploying stage: the artifact is usable at once, and without a mark it is not returned
// by take_pending_artifacts.
template <mdb::RawAccess A>
typename Schema<A>::Result Schema<A>::add_active_artifact(const ArtifactId& artifact,
                                                          std::vector<std::uint8_t> deploy_spec)
  requires kWritable
{
  if (!record_new_artifact(access_, artifact, std::move(deploy_spec), ArtifactStatus::Active)) {
    return std::unexpected(deployed_twice(artifact));
  }
  return {};
}

// The Unloading status takes effect at once, so new services and migrations can no longer pick
// this artifact, but the record itself stays until activate_pending removes it.
template <mdb::RawAccess A>
typename Schema<A>::Result Schema<A>::unload_artifact(const ArtifactId& artifact)
  requires kWritable
{
  if (auto checked = check_unloading_artifact(artifact); !checked) return checked;
  auto records = artifacts_of(access_);
  // The check above has just found this record, so value() can't throw here.
  auto state = records.get(artifact).value();
  state.status = ArtifactStatus::Unloading;
  records.put(artifact, std::move(state));
  pending_artifacts(access_).insert(artifact);
  return {};
}

// Reads only, and the first failed check decides the error. A service added but not yet activated
// already counts as existing, because add_service writes its record and ID straight away.
template <mdb::RawAccess A>
typename Schema<A>::Result Schema<A>::check_adding_service(const InstanceSpec& spec) const {
  const auto descriptor = spec.as_descriptor().to_string();
  const auto artifact = artifacts_of(access_).get(spec.artifact);
  if (!artifact) {
    return std::unexpected(refusal(CoreError::ArtifactNotDeployed,
                                   fmt::format("Cannot instantiate service `{}` from unknown artifact `{}`",
                                               descriptor, spec.artifact.to_string())));
  }
  if (artifact->status != ArtifactStatus::Active) {
    return std::unexpected(
        refusal(CoreError::ArtifactNotDeployed,
                fmt::format("Cannot instantiate service `{}` from non-active artifact `{}` (artifact status: {})",
                            descriptor, spec.artifact.to_string(), to_string(artifact->status))));
  }
  // "core" names the core's own indexes, so no service may take it.
  if (spec.name == "core" || instances_of(access_).contains(spec.name)) {
    return std::unexpected(
        refusal(CoreError::ServiceNameExists, fmt::format("Service with name `{}` already exists", spec.name)));
  }
  // Checked apart from the name because the two live in separate indexes: a fresh name with a used
  // ID would otherwise redirect that ID to the new service.
  if (instance_ids(access_).contains(spec.id)) {
    return std::unexpected(
        refusal(CoreError::ServiceIdExists, fmt::format("Service with numeric ID {} already exists", spec.id)));
  }
  return {};
}

template <mdb::RawAccess A>
typename Schema<A>::Result Schema<A>::initiate_adding_service(const InstanceSpec& spec)
  requires kWritable
{
  if (auto checked = check_adding_service(spec); !checked) return checked;
  add_service(spec);
  return {};
}

// Does no checks of its own: a used name or ID would be overwritten, so the caller must have ruled
// that out, as initiate_adding_service does.
template <mdb::RawAccess A>
void Schema<A>::add_service(const InstanceSpec& spec)
  requires kWritable
{
  instance_ids(access_).put(spec.id, spec.name);
  // The record starts without a current status, so until activate_pending runs the service can't
  // be stopped, frozen, resumed or migrated.
  auto added = add_pending_status(InstanceState{spec, std::nullopt, std::nullopt, std::nullopt},
                                  InstanceStatus::active(), std::nullopt);
  if (!added) panic(fmt::format("BUG: new service `{}` has a pending status", spec.as_descriptor().to_string()));
}

// Accepts only Stopped and Frozen as targets; another status is a caller's mistake and panics. A
// bad ID or a forbidden transition is returned as an error with nothing written.
template <mdb::RawAccess A>
typename Schema<A>::Result Schema<A>::initiate_simple_service_transition(InstanceId id,
                                                                         const InstanceStatus& new_status)
  requires kWritable
{
  std::string_view verb;
  switch (new_status.kind) {
    case InstanceStatus::Kind::Stopped: verb = "stop"; break;
    case InstanceStatus::Kind::Frozen: verb = "freeze"; break;
    default:
      panic(fmt::format("Simple service transition to the status `{}` is not supported", new_status.to_string()));
  }
  const auto name = instance_ids(access_).get(id);
  if (!name) {
    return std::unexpected(
        refusal(CoreError::IncorrectInstanceId, fmt::format("Cannot {} unknown service with ID {}", verb, id)));
  }
  auto state = instances_of(access_).get(*name);
  if (!state) panic(kMissingInstance);
  const bool allowed = state->status && (new_status.kind == InstanceStatus::Kind::Stopped
                                             ? state->status->can_be_stopped()
                                             : state->status->can_be_frozen());
  if (!allowed) {
    return std::unexpected(refusal(
        CoreError::InvalidServiceTransition,
        fmt::format("Cannot {} service `{}` because the transition is precluded by the current service status ({})",
                    verb, state->spec.as_descriptor().to_string(), status_text(state->status))));
  }
  // The current status stays in force until activation. If another transition is already pending,
  // this returns ServicePending and the record is unchanged.
  auto added = add_pending_status(std::move(*state), new_status, std::nullopt);
  if (!added) return std::unexpected(to_execution_error(added.error()));
  return {};
}

template <mdb::RawAccess A>
typename Schema<A>::Result Schema<A>::initiate_resuming_service(InstanceId id)
  requires kWritable
{
  const auto name = instance_ids(access_).get(id);
  if (!name) {
    return std::unexpected(
        refusal(CoreError::IncorrectInstanceId, fmt::format("Cannot resume service with unknown ID {}", id)));
  }
  auto state = instances_of(access_).get(*name);
  if (!state) panic(kMissingInstance);
  // After a completed migration the data may be newer than the code. With artifact version 1.0.0
  // and data version 1.1.0 the old code would run on data it does not know, so resuming is refused
  // until the artifact matches.
  if (state->data_version && *state->data_version != state->spec.artifact.version) {
    return std::unexpected(refusal(
        CoreError::CannotResumeService,
        fmt::format("Service `{}` has data version ({}) differing from its artifact version (`{}`) and thus cannot "
                    "be resumed",
                    state->spec.name, state->data_version->to_string(), state->spec.artifact.to_string())));
  }
  if (!state->status || !state->status->can_be_resumed()) {
    return std::unexpected(refusal(
        CoreError::InvalidServiceTransition,
        fmt::format("Cannot resume service `{}` because the transition is precluded by the current service status ({})",
                    state->spec.as_descriptor().to_string(), status_text(state->status))));
  }
  // At this point the data version is absent or equal to the artifact's version. An absent one
  // stands for the artifact's version, so nothing is lost.
  state->data_version.reset();
  auto added = add_pending_status(std::move(*state), InstanceStatus::active(), std::nullopt);
  if (!added) return std::unexpected(to_execution_error(added.error()));
  return {};
}

// Allows one pending status per instance, and writes the record and its mark together so that
// activate_pending finds both. On refusal nothing is written. The state passed in replaces the
// stored record whole, so it must be freshly read.
template <mdb::RawAccess A>
std::expected<void, CoreError> Schema<A>::add_pending_status(InstanceState state, InstanceStatus pending_status,
                                                             std::optional<MigrationStep> migration_step)
  requires kWritable
{
  if (state.pending_status) return std::unexpected(CoreError::ServicePending);
  state.pending_status = std::move(pending_status);
  // Copied because state is moved into the first put, while the name is still needed as the key of
  // the second.
  const std::string name = state.spec.name;
  instances_of(access_).put(name, std::move(state));
  pending_instances(access_).put(name, ModifiedInstanceInfo{migration_step});
  return {};
}

template <mdb::RawAccess A>
std::optional<MigrationStatus> Schema<A>::local_migration_result(std::string_view service_name) const {
  return local_migration_results(access_).get(std::string(service_name));
}

// Writes nothing and returns the instance state it read, so the caller can go on with that record.
// The order of the checks sets the error: a service with both an unsuitable status and a pending
// transition gets InvalidServiceTransition, not ServicePending.
template <mdb::RawAccess A>
std::expected<InstanceState, ExecutionError> Schema<A>::check_migration_initiation(
    const ArtifactId& new_artifact, std::string_view service_name) const {
  auto state = instances_of(access_).get(std::string(service_name));
  if (!state) {
    return std::unexpected(refusal(CoreError::IncorrectInstanceId,
                                   fmt::format("Cannot initiate migration for non-existing service `{}`",
                                               service_name)));
  }
  const auto descriptor = state->spec.as_descriptor().to_string();
  // A migration may start from the same statuses that allow resuming, so the two rules change
  // together.
  if (!state->status || !state->status->can_be_resumed()) {
    return std::unexpected(refusal(
        CoreError::InvalidServiceTransition,
        fmt::format("Data migration cannot be initiated for service `{}` because is not stopped or frozen",
                    descriptor)));
  }
  if (state->pending_status) {
    return std::unexpected(refusal(
        CoreError::ServicePending,
        fmt::format("Cannot initiate migration for service `{}` because it has another state transition in "
                    "progress ({})",
                    service_name, state->pending_status->to_string())));
  }
  const auto artifact = artifacts_of(access_).get(new_artifact);
  if (!artifact) {
    return std::unexpected(refusal(
        CoreError::UnknownArtifactId,
        fmt::format("The target artifact `{}` for data migration of service `{}` is not deployed",
                    new_artifact.to_string(), descriptor)));
  }
  if (artifact->status != ArtifactStatus::Active) {
    return std::unexpected(refusal(
        CoreError::ArtifactNotDeployed,
        fmt::format("The target artifact `{}` for data migration of service `{}` is not active",
                    new_artifact.to_string(), descriptor)));
  }
  if (!new_artifact.is_upgrade_of(state->spec.artifact)) {
    return std::unexpected(refusal(
        CoreError::CannotUpgradeService,
        fmt::format("The target artifact `{}` for data migration of service `{}` is not an upgrade of its current "
                    "artifact `{}`",
                    new_artifact.to_string(), descriptor, state->spec.artifact.to_string())));
  }
  return std::move(*state);
}

// Switches the service to the new artifact at once, with no script and no pending status. The
// state must have no pending status, as check_migration_initiation ensures, or activation would
// later replace the one set here.
template <mdb::RawAccess A>
void Schema<A>::fast_forward_migration(InstanceState state, const ArtifactId& new_artifact)
  requires kWritable
{
  state.status = InstanceStatus::stopped();
  // Without a data version the data counts as matching the artifact, which is now the new one.
  state.data_version.reset();
  state.spec.artifact = new_artifact;
  const std::string name = state.spec.name;
  instances_of(access_).put(name, std::move(state));
  // The mark is still needed: activate_pending skips this instance, but take_modified_instances
  // must report the change.
  pending_instances(access_).put(name, ModifiedInstanceInfo{});
}

// Decides a migration that has no committed hash yet. Once one is recorded the outcome is fixed,
// and both commit and rollback are refused with NoMigration.
template <mdb::RawAccess A>
typename Schema<A>::Result Schema<A>::resolve_ongoing_migration(std::string_view service_name,
                                                                const MigrationResolution& resolution)
  requires kWritable
{
  const auto action = action_text(resolution);
  auto state = instances_of(access_).get(std::string(service_name));
  if (!state) {
    return std::unexpected(refusal(CoreError::IncorrectInstanceId,
                                   fmt::format("Cannot {} migration for unknown service `{}`", action, service_name)));
  }
  const auto& status = state->status;
  if (!status || !status->migration || status->migration->completed_hash) {
    return std::unexpected(
        refusal(CoreError::NoMigration, fmt::format("Cannot {} migration for service `{}` because it has no ongoing "
                                                    "migration",
                                                    action, state->spec.as_descriptor().to_string())));
  }
  std::expected<void, CoreError> added;
  if (resolution.commit_hash) {
    // Copied because status refers into state, which is moved away in the next call.
    auto migration = *status->migration;
    migration.completed_hash = *resolution.commit_hash;
    added = add_pending_status(std::move(*state), InstanceStatus::migrating(std::move(migration)),
                               MigrationStep::Commit);
  } else {
    // The service ends up stopped, even if it was frozen when the migration began.
    added = add_pending_status(std::move(*state), InstanceStatus::stopped(), MigrationStep::Rollback);
  }
  if (!added) return std::unexpected(to_execution_error(added.error()));
  return {};
}

template <mdb::RawAccess A>
typename Schema<A>::Result Schema<A>::add_migration_rollback(std::string_view service_name)
  requires kWritable
{
  if (auto resolved = resolve_ongoing_migration(service_name, MigrationResolution::rollback()); !resolved) {
    return resolved;
  }
  // Removed only once the rollback is accepted. A commit leaves the local result in place until
  // complete_migration.
  local_migration_results(access_).remove(std::string(service_name));
  return {};
}

// Looks at the current status, not the pending one, so the commit must have been activated first.
// Called right after a commit was requested, it still finds no completed hash and returns
// NoMigration.
template <mdb::RawAccess A>
typename Schema<A>::Result Schema<A>::complete_migration(std::string_view service_name)
  requires kWritable
{
  auto state = instances_of(access_).get(std::string(service_name));
  if (!state) {
    return std::unexpected(refusal(
        CoreError::IncorrectInstanceId, fmt::format("Cannot complete migration for unknown service `{}`", service_name)));
  }
  const auto& status = state->status;
  if (!status || !status->migration || !status->migration->completed_hash) {
    return std::unexpected(refusal(
        CoreError::NoMigration,
        fmt::format("Cannot complete migration for service `{}` because it has no migration with committed outcome",
                    service_name)));
  }
  local_migration_results(access_).remove(std::string(service_name));
  // Only the data version moves; the artifact stays the same. With artifact 1.0.0 and end version
  // 1.1.0 the service is left stopped, and initiate_resuming_service refuses it while the two
  // differ.
  state->data_version = status->migration->end_version;
  auto added = add_pending_status(std::move(*state), InstanceStatus::stopped(), std::nullopt);
  if (!added) return std::unexpected(to_execution_error(added.error()));
  return {};
}

// Replaces an earlier result for the same service and leaves the instance record alone.
template <mdb::RawAccess A>
void Schema<A>::add_local_migration_result(std::string_view service_name, const MigrationStatus& status)
  requires kWritable
{
  local_migration_results(access_).put(std::string(service_name), status);
}

// Makes pending states current: artifacts first, then instances. The marks stay for the take
// methods, which should clear them before the next call: an unloaded artifact still marked would
// have no record then, and that panics.
template <mdb::RawAccess A>
void Schema<A>::activate_pending()
  requires kWritable
{
  {
    // The marks are copied out first, so their iterator is closed before records are changed.
    std::vector<ArtifactId> marked;
    {
      const auto marks = pending_artifacts(access_);
      auto keys = marks.iter();
      while (auto key = keys.next()) marked.push_back(std::move(*key));
    }
    auto records = artifacts_of(access_);
    for (const auto& artifact : marked) {
      auto state = records.get(artifact);
      if (!state) panic(kPendingArtifactNotSaved);
      switch (state->status) {
        case ArtifactStatus::Deploying:
          state->status = ArtifactStatus::Active;
          records.put(artifact, std::move(*state));
          break;
        // With the record gone, take_pending_artifacts later returns this artifact without a
        // deploy spec.
        case ArtifactStatus::Unloading: records.remove(artifact); break;
        // Already activated by an earlier call while its mark was still there, so there is nothing
        // to change.
        case ArtifactStatus::Active: break;
      }
    }
  }
  std::vector<std::string> modified;
  {
    const auto marks = pending_instances(access_);
    auto entries = marks.iter();
    while (auto entry = entries.next()) modified.push_back(std::move(entry->first));
  }
  auto states = instances_of(access_);
  for (const auto& name : modified) {
    auto state = states.get(name);
    if (!state) panic(kModifiedNotSaved);
    // A fast-forwarded migration leaves a mark but no pending status, as its new status is already
    // current.
    if (!state->pending_status) continue;
    state->status = std::move(state->pending_status);
    // A moved-from optional still counts as holding a value, so without this reset the instance
    // would look pending forever and refuse new transitions.
    state->pending_status.reset();
    states.put(name, std::move(*state));
  }
}

// Returns each marked artifact with its deploy spec, or with nullopt if its record is gone. After
// activate_pending the first means deployed and the second means unloaded; called before it, an
// artifact being unloaded would still show a spec.
template <mdb::RawAccess A>
std::vector<std::pair<ArtifactId, std::optional<std::vector<std::uint8_t>>>> Schema<A>::take_pending_artifacts()
  requires kWritable
{
  std::vector<std::pair<ArtifactId, std::optional<std::vector<std::uint8_t>>>> out;
  auto marks = pending_artifacts(access_);
  {
    auto records = artifacts_of(access_);
    auto keys = marks.iter();
    while (auto key = keys.next()) {
      auto state = records.get(*key);
      std::optional<std::vector<std::uint8_t>> spec;
      if (state) spec = std::move(state->deploy_spec);
      out.emplace_back(std::move(*key), std::move(spec));
    }
  }
  // The block above ends first, so the iterator over the marks is closed before they are cleared.
  marks.clear();
  return out;
}

// Returns whole records as they stand now, so after activate_pending the status in each is the new
// one. The migration step comes from the mark and is lost once the marks are cleared.
template <mdb::RawAccess A>
std::vector<std::pair<InstanceState, std::optional<MigrationStep>>> Schema<A>::take_modified_instances()
  requires kWritable
{
  std::vector<std::pair<InstanceState, std::optional<MigrationStep>>> out;
  auto marks = pending_instances(access_);
  {
    auto states = instances_of(access_);
    auto entries = marks.iter();
    while (auto entry = entries.next()) {
      auto state = states.get(entry->first);
      if (!state) panic(kModifiedNotSaved);
      out.emplace_back(std::move(*state), entry->second.migration_step);
    }
  }
  marks.clear();
  return out;
}

// Needs only a fork, not a Schema, and leaves the instance record and its migration status as they
// are.
void remove_local_migration_result(mdb::Fork& fork, std::string_view service_name) {
  local_migration_results(&fork).remove(std::string(service_name));
}

template <mdb::RawAccess A>
mdb::ProofMapIndex<mdb::AccessBase<A>, std::string, InstanceState> Schema<A>::instances() const {
  return instances_of(access_);
}

template <mdb::RawAccess A>
mdb::ProofMapIndex<mdb::AccessBase<A>, ArtifactId, ArtifactState> Schema<A>::artifacts() const {
  return artifacts_of(access_);
}

// The template bodies live in this source file, so other code can link only against the access
// types listed here. Methods that require kWritable are left out for the access types that don't
// satisfy it.
template class Schema<mdb::Fork*>;
template class Schema<mdb::ReadonlyFork>;
template class Schema<const mdb::Snapshot*>;
template class Schema<std::shared_ptr<const mdb::Snapshot>>;

}  // namespace tarvel
