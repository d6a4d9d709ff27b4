/*
 * Carries out the supervisor's transactions: validators request artifact deployments,
 * configuration changes and data migrations, confirm them, and report how deployments and
 * migrations went. A call first checks that its author is a validator, then tests the request
 * against the chain before accepting it into the indexes, where the block hooks find it. A refusal
 * returns an error, which undoes the call's writes, while a failure of the work itself is recorded
 * as a state and the call succeeds. Index handles are closed before calls that reach other
 * services or act on a migration.
 */
#include "tarvel_supervisor/transactions.h"

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "log.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel/helpers/types.h"
#include "tarvel_base/panic.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel/runtime/dispatcher/supervisor_extensions.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/validation.h"
#include "tarvel_supervisor/schema.h"
#include "tarvel_supervisor/supervisor.h"

namespace tarvel_supervisor {

namespace mdb = tarvel_merkledb;
using tarvel::ExecutionContext;
using tarvel::InstanceState;

namespace {

// Both refusals in get_validator use this, so a call without an author and one from a key outside
// the validator set look the same.
std::unexpected<ExecutionError> unauthorized() {
  return std::unexpected(tarvel::to_execution_error(tarvel::CommonError::CallerNotAuthorized));
}

// Gives the general code for a bad proposal a text of its own. The lookups below use it too, so
// request_migration answers an unknown service name with this same code.
std::unexpected<ExecutionError> malformed(std::string description) {
  return std::unexpected(tarvel::with_description(ConfigurationError::MalformedProposal, std::move(description)));
}

// The query can be built from an id or from a name, which lets both lookups share this function.
// An empty result means that the dispatcher has no record of the instance.
std::optional<InstanceState> instance(const ExecutionContext& context, tarvel::InstanceQuery query) {
  return tarvel::Schema<mdb::ReadonlyFork>(context.data().fork().readonly()).get_instance(query);
}

}  // namespace

// Checks against the validator set as it stands now, so a key that has left it is refused even if
// it voted earlier. The key is returned because confirmations are stored under it.
std::expected<tarvel_crypto::PublicKey, ExecutionError> get_validator(const ExecutionContext& context) {
  const auto author = context.caller().author();
  if (!author) return unauthorized();
  const tarvel::CoreSchema<mdb::ReadonlyFork> core(context.data().fork().readonly());
  if (!core.validator_id(*author)) return unauthorized();
  return *author;
}

std::expected<InstanceState, ExecutionError> get_instance(const ExecutionContext& context, tarvel::InstanceId id) {
  auto state = instance(context, id);
  if (!state) return malformed(fmt::format("Instance with ID {} is absent from the blockchain", id));
  return std::move(*state);
}

// The predicate is called only when a status is present; a service without one is refused whatever
// the predicate would say. `action` is just the verb in the message. On success the record is
// returned, which spares check_freeze a second lookup.
std::expected<InstanceState, ExecutionError> validate_status(
    const ExecutionContext& context, tarvel::InstanceId id, std::string_view action,
    const std::function<bool(const tarvel::InstanceStatus&)>& predicate) {
  auto state = get_instance(context, id);
  if (!state) return state;
  const auto& status = state->status;
  if (!status || !predicate(*status)) {
    return malformed(fmt::format("Discarded an attempt to {} service `{}` with inappropriate status ({})", action,
                                 state->spec.name, tarvel::status_text(status)));
  }
  return state;
}

// For request_migration an error here is an ordinary refusal. before_transactions panics on it
// instead, since it asks for a service whose migration it has just flushed.
std::expected<InstanceState, ExecutionError> get_instance_by_name(const ExecutionContext& context,
                                                                  std::string_view name) {
  auto state = instance(context, name);
  if (!state) return malformed(fmt::format("Instance with name `{}` is absent from blockchain", name));
  return std::move(*state);
}


// ---- Workflow helpers -----------------------------------------------------------

namespace {

tarvel::CoreSchema<mdb::ReadonlyFork> core_of(const ExecutionContext& context) {
  return tarvel::CoreSchema<mdb::ReadonlyFork>(context.data().fork().readonly());
}

tarvel::Schema<mdb::ReadonlyFork> dispatcher_of(const ExecutionContext& context) {
  return tarvel::Schema<mdb::ReadonlyFork>(context.data().fork().readonly());
}

std::unexpected<ExecutionError> refuse(ExecutionError error) { return std::unexpected(std::move(error)); }

template <typename E>
std::unexpected<ExecutionError> refuse(E code, std::string description) {
  return std::unexpected(describe(code, std::move(description)));
}

}  // namespace

// In Simple mode one confirmation is enough, so the author's own request passes at once whatever
// the number of validators. Otherwise the threshold follows the number of validators at the moment
// of the call and can change between two confirmations.
bool approved(Mode mode, std::size_t confirmations, std::size_t validators) {
  return mode == Mode::Simple ? confirmations >= 1 : confirmations >= tarvel::byzantine_quorum(validators);
}

// ---- Deployment ---------------------------------------------------------------------

CallResult Supervisor::request_artifact_deploy(ExecutionContext& context, DeployRequest request) {
  // Confirmations are kept for the whole request, so two requests for one artifact with different
  // deadlines gather them separately. The first to be approved takes the artifact's place in
  // `pending_deployments`.
  const auto author = get_validator(context);
  if (!author) return refuse(author.error());
  if (auto valid = request.artifact.validate(); !valid) {
    return refuse(ArtifactError::InvalidArtifactId, fmt::format("Artifact identifier `{}` is invalid: {}",
                                                                request.artifact.to_string(), valid.error().message()));
  }
  const auto core = core_of(context);
  // The current height itself passes: at height 9 a deadline of 9 is taken and 8 is refused.
  if (request.deadline_height < core.height()) return refuse(tarvel::to_execution_error(CommonError::ActualFromIsPast));
  // A record in any status is enough for the refusal; the status is not looked at here.
  if (dispatcher_of(context).get_artifact(request.artifact)) {
    return refuse(ArtifactError::AlreadyDeployed,
                  fmt::format("Artifact `{}` is already deployed", request.artifact.to_string()));
  }

  auto schema = open_schema(context.service_data());
  if (schema.pending_deployments.contains(request.artifact)) {
    // Another request for this artifact is under way: this one only
    // collects confirmations and is not evaluated.
    if (schema.deploy_requests.confirmed_by(request, *author)) {
      return refuse(ArtifactError::AlreadyConfirmed,
                    fmt::format("Deploy of artifact `{}` is already confirmed by validator {}",
                                request.artifact.to_string(), author->to_hex()));
    }
    schema.deploy_requests.confirm(request, *author);
    return {};
  }
  const std::size_t confirmations = schema.deploy_requests.confirm(request, *author);
  const Mode mode = load_config(schema).mode;
  if (approved(mode, confirmations, core.consensus_config().validator_keys.size())) {
    // after_commit deploys only when it finds both the pending entry and a pending state, so the
    // two are written in the same call.
    schema.deploy_states.put(request, AsyncEventState::pending());
    supervisor_log().trace("Deploy artifact request accepted {}", request.artifact.debug_string());
    schema.pending_deployments.put(request.artifact, request);
  }
  return {};
}

CallResult Supervisor::report_deploy_result(ExecutionContext& context, DeployResult result) {
  // The order of the checks matters. A failure removes the pending entry, so a late report from
  // another validator would be refused as unregistered if the recorded state were not looked at
  // first.
  const auto author = get_validator(context);
  if (!author) return refuse(author.error());
  const auto core = core_of(context);
  const Height height = core.height();
  auto schema = open_schema(context.service_data());
  if (const auto state = schema.deploy_states.get(result.request)) {
    // Late reports of a finished deployment are ignored.
    if (state->kind == AsyncEventState::Kind::Timeout || state->kind == AsyncEventState::Kind::Failed) return {};
  }
  const auto& artifact = result.request.artifact;
  // The index is keyed by artifact and holds one request for each. The whole request is compared
  // next, which catches a report that names the same artifact but, say, another deadline.
  const auto pending = schema.pending_deployments.get(artifact);
  if (!pending) {
    return refuse(ArtifactError::DeployRequestNotRegistered,
                  fmt::format("Deploy of artifact `{}` is not registered; reporting its result is impossible",
                              artifact.to_string()));
  }
  if (*pending != result.request) {
    return refuse(ArtifactError::DeployRequestNotRegistered,
                  fmt::format("Mismatch between the recorded deploy request for artifact `{}` and the request "
                              "mentioned in the deploy report",
                              artifact.to_string()));
  }
  if (pending->deadline_height < height) {
    return refuse(CommonError::DeadlineExceeded,
                  fmt::format("Deadline height ({}) exceeded for the deploy request ({}); reporting deploy result "
                              "is impossible",
                              pending->deadline_height.value, height.value));
  }

  // The chain leads from the report to its execution status and on to the expected value inside,
  // which is false when it holds an error.
  if (!result.result.result) {
    // One failure from any validator fails the deployment.
    const auto& error = result.result.result.error();
    supervisor_log().warn("Deploying artifact for request {} failed. Reason: {}", pending->debug_string(),
                          error.message());
    // The error is stored with the height at which it was reported, and the removal frees the
    // artifact for a new request. The call then succeeds, because returning an error would undo
    // both writes.
    schema.deploy_states.put(*pending, AsyncEventState::failed(height, error));
    schema.pending_deployments.remove(pending->artifact);
    return {};
  }

  schema.deploy_confirmations.confirm(*pending, *author);
  const auto validators = core.consensus_config().validator_keys;
  // The check gets the validator keys themselves and not their number, so it can tell which of
  // them have confirmed. Until it passes, the call only leaves its confirmation behind for later
  // reports to build on.
  if (!schema.deploy_confirmations.intersect_with_validators(*pending, validators)) return {};
  supervisor_log().trace("Registering deployed artifact in dispatcher {}", pending->artifact.debug_string());
  schema.deploy_states.put(*pending, AsyncEventState::succeed());
  context.supervisor_extensions().start_artifact_registration(pending->artifact, pending->spec);
  return {};
}

// ---- Configuration changes -----------------------------------------------------------

namespace {

// What the changes of one proposal touch, while it is checked.
struct ProposalScope {
  // Ids named by configure, stop, resume and freeze changes. A service to be started has no id yet
  // and is tracked by its name.
  std::vector<InstanceId> touched_ids;
  std::vector<std::string> started_names;
  // Kept until all changes have been seen, because an unload may stand before or after the start
  // that needs the artifact.
  std::vector<ArtifactId> started_artifacts;
  std::vector<ArtifactId> unloaded_artifacts;
  bool consensus_seen = false;
};

template <typename T>
bool contains(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The branch is chosen at compile time, so `instance_id` is read only from the types listed. A new
// kind of change that names an instance has to be added here, or it escapes the check for several
// actions on one service.
std::optional<InstanceId> touched_id(const ConfigChange& change) {
  return std::visit(
      [](const auto& value) -> std::optional<InstanceId> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, ServiceConfig> || std::is_same_v<T, StopService> ||
                      std::is_same_v<T, ResumeService> || std::is_same_v<T, FreezeService>) {
          return value.instance_id;
        } else {
          return std::nullopt;
        }
      },
      change.value);
}

// Name and artifact are recorded before the remaining checks. That has no lasting effect on a
// refusal, since the first one discards the whole proposal together with its scope.
CallResult check_start(ExecutionContext& context, const StartService& start, ProposalScope& scope) {
  if (contains(scope.started_names, start.name)) {
    return malformed(fmt::format("Discarded multiple starts of service `{}`", start.name));
  }
  scope.started_names.push_back(start.name);
  scope.started_artifacts.push_back(start.artifact);
  // Tested apart from the characters so that an empty name gets a message of its own.
  if (start.name.empty()) {
    return refuse(ServiceError::InvalidInstanceName,
                  fmt::format("Service name `{}` is invalid: Service name is empty", start.name));
  }
  if (!mdb::is_valid_index_name_component(start.name)) {
    return refuse(ServiceError::InvalidInstanceName,
                  fmt::format("Service name `{}` is invalid: Service name contains illegal character, use only: "
                              "a-zA-Z0-9 and _-",
                              start.name));
  }
  const auto dispatcher = dispatcher_of(context);
  const auto artifact = dispatcher.get_artifact(start.artifact);
  if (!artifact) {
    return refuse(ServiceError::NoArtifact, fmt::format("Discarded start of service `{}` from the unknown artifact `{}`.",
                                                        start.name, start.artifact.to_string()));
  }
  if (artifact->status != tarvel::ArtifactStatus::Active) {
    return refuse(ServiceError::NoArtifact,
                  fmt::format("Discarded start of service `{}` from the non-active artifact `{}`.", start.name,
                              start.artifact.to_string()));
  }
  // Looked up by name, because the id is allocated only when the accepted proposal is applied.
  if (dispatcher.get_instance(start.name)) {
    return refuse(ServiceError::InstanceExists,
                  fmt::format("Discarded an attempt to start of the already started instance {}.", start.name));
  }
  return {};
}

// A fitting status is not enough. When the data version differs from the version of the artifact,
// the service has no associated artifact, and resuming it would run code of one version on data of
// another.
CallResult check_resume(const ExecutionContext& context, const ResumeService& resume) {
  const auto state = get_instance(context, resume.instance_id);
  if (!state) return refuse(state.error());
  if (!state->status || !state->status->can_be_resumed()) {
    return malformed(fmt::format("Discarded an attempt to resume service `{}` with inappropriate status ({})",
                                 state->spec.name, tarvel::status_text(state->status)));
  }
  if (!state->associated_artifact()) {
    return malformed(fmt::format(
        "Service `{}` has data version ({}) differing from its artifact version (`{}`) and thus cannot be resumed",
        state->spec.name, state->effective_data_version().to_string(), state->spec.artifact.to_string()));
  }
  return {};
}

// Freezing depends on the runtime as well as on the status: the runtime is found through the
// service's artifact and must offer the capability.
CallResult check_freeze(ExecutionContext& context, const FreezeService& freeze) {
  const auto state = validate_status(context, freeze.instance_id, "freeze",
                                     [](const tarvel::InstanceStatus& status) { return status.can_be_frozen(); });
  if (!state) return refuse(state.error());
  const auto runtime_id = state->spec.artifact.runtime_id;
  if (!context.supervisor_extensions().check_feature(runtime_id, tarvel::RuntimeCapability::FreezingServices)) {
    return malformed(fmt::format(
        "Cannot freeze service `{}`: runtime with ID {}, with which its artifact `{}` is associated, does not "
        "support service freezing",
        state->spec.as_descriptor().to_string(), runtime_id, state->spec.artifact.to_string()));
  }
  return {};
}

// Each change is checked against the state before any of them is applied. Stopping service 7 and
// resuming it in one proposal is therefore refused: the second check would not see the effect of
// the first.
CallResult check_change(ExecutionContext& context, const ConfigChange& change, ProposalScope& scope) {
  if (const auto id = touched_id(change)) {
    if (contains(scope.touched_ids, *id)) {
      return malformed(fmt::format("Discarded several actions concerning service with ID {}", *id));
    }
    scope.touched_ids.push_back(*id);
  }
  switch (change.value.index()) {
    case ConfigChange::CONSENSUS: {
      if (scope.consensus_seen) return malformed("Discarded multiple consensus change proposals in one request");
      if (auto valid = std::get<ConfigChange::CONSENSUS>(change.value).validate(); !valid) {
        return malformed(valid.error().message());
      }
      scope.consensus_seen = true;
      return {};
    }
    case ConfigChange::SERVICE: {
      const auto& service = std::get<ConfigChange::SERVICE>(change.value);
      // Asks the target itself, through method 0 of its configure interface, and passes its error
      // on unchanged. The same parameters go to method 1 once the proposal is accepted.
      return context.generic_call_mut(
          service.instance_id, tarvel::MethodDescriptor{std::string(tarvel_builtin::CONFIGURE_INTERFACE_NAME), 0},
          service.params);
    }
    case ConfigChange::START_SERVICE:
      return check_start(context, std::get<ConfigChange::START_SERVICE>(change.value), scope);
    case ConfigChange::STOP_SERVICE: {
      const auto state =
          validate_status(context, std::get<ConfigChange::STOP_SERVICE>(change.value).instance_id, "stop",
                          [](const tarvel::InstanceStatus& status) { return status.can_be_stopped(); });
      if (!state) return refuse(state.error());
      return {};
    }
    case ConfigChange::RESUME_SERVICE:
      return check_resume(context, std::get<ConfigChange::RESUME_SERVICE>(change.value));
    case ConfigChange::FREEZE_SERVICE:
      return check_freeze(context, std::get<ConfigChange::FREEZE_SERVICE>(change.value));
    case ConfigChange::UNLOAD_ARTIFACT: {
      const auto& artifact = std::get<ConfigChange::UNLOAD_ARTIFACT>(change.value).artifact_id;
      if (contains(scope.unloaded_artifacts, artifact)) {
        return malformed(fmt::format("Discarded multiple unloads of artifact `{}`", artifact.to_string()));
      }
      scope.unloaded_artifacts.push_back(artifact);
      // The dispatcher's own code is dropped; its text describes the refusal.
      if (auto unloadable = dispatcher_of(context).check_unloading_artifact(artifact); !unloadable) {
        return malformed(unloadable.error().description);
      }
      return {};
    }
  }
  return {};
}

}  // namespace

CallResult Supervisor::propose_config_change(ExecutionContext& context, ConfigPropose propose) {
  const auto author = get_validator(context);
  if (!author) return refuse(author.error());
  const Height height = core_of(context).height();
  // Zero asks for the earliest possible block. At height 9 it becomes 10, the block being
  // executed, so an approved proposal is applied at the end of this very block. A height given
  // explicitly must be at least 10 as well.
  if (propose.actual_from == Height::zero()) {
    propose.actual_from = height.next();
  } else if (propose.actual_from <= height) {
    return refuse(CommonError::ActualFromIsPast,
                  fmt::format("Actual height for config proposal ({}) is in the past (current height: {}).",
                              propose.actual_from.value, height.value));
  }
  {
    auto schema = open_schema(context.service_data());
    if (const auto pending = schema.pending_proposal.get()) {
      if (pending->config_propose.actual_from > height) {
        return refuse(tarvel::to_execution_error(ConfigurationError::ActiveProposalExists));
      }
      // Outdated: removed here (its votes stay), undone if this call fails.
      schema.pending_proposal.remove();
    }
  }

  // The checks may call other services: no index of the supervisor is held
  // meanwhile.
  ProposalScope scope;
  for (const auto& change : propose.changes) {
    if (auto checked = check_change(context, change, scope); !checked) return checked;
  }
  // Compared only after the loop, so the order of the two changes within the proposal does not
  // matter.
  for (const auto& artifact : scope.started_artifacts) {
    if (contains(scope.unloaded_artifacts, artifact)) {
      return malformed(fmt::format("Discarded proposal which both starts a service from artifact `{}` and unloads it",
                                   artifact.to_string()));
    }
  }

  auto schema = open_schema(context.service_data());
  // An absent number counts as 0: the first proposal must carry 0 and stores 1, the next must
  // carry 1. A proposal drawn up before another one was stored is thus refused. The number moves
  // on even if the stored proposal is never accepted.
  const std::uint64_t expected = schema.configuration_number.get().value_or(0);
  if (propose.configuration_number != expected) {
    return refuse(ConfigurationError::IncorrectConfigurationNumber,
                  fmt::format("Number for config proposal ({}) differs from the expected one ({})",
                              propose.configuration_number, expected));
  }
  schema.configuration_number.set(expected + 1);
  // Hashed after `actual_from` was filled in, so votes must name the hash of the stored proposal
  // and not that of the one sent with zero.
  const auto hash = mdb::object_hash(propose);
  // Proposing counts as voting. In Simple mode this vote alone is enough, and a later vote by the
  // same author is refused as a duplicate.
  schema.config_confirms.confirm(hash, *author);
  schema.pending_proposal.set(ConfigProposalWithHash{hash, std::move(propose)});
  return {};
}

CallResult Supervisor::confirm_config_change(ExecutionContext& context, ConfigVote vote) {
  // The vote is only recorded here. after_transactions counts the votes in the block named by the
  // proposal, so even a sufficient vote changes nothing at once.
  const auto author = get_validator(context);
  if (!author) return refuse(author.error());
  auto schema = open_schema(context.service_data());
  const auto pending = schema.pending_proposal.get();
  if (!pending) return refuse(tarvel::to_execution_error(ConfigurationError::ProposalNotRegistered));
  if (pending->propose_hash != vote.propose_hash) {
    return refuse(ConfigurationError::ProposalNotRegistered,
                  fmt::format("Mismatch between the hash of the saved proposal ({}) and the hash referenced in the "
                              "vote ({})",
                              pending->propose_hash.to_hex(), vote.propose_hash.to_hex()));
  }
  const Height height = core_of(context).height();
  // With `actual_from` 10 the last votes can come in block 10 itself, when the height is still 9,
  // and they are counted at its end. At height 10 that moment has passed.
  if (pending->config_propose.actual_from <= height) {
    return refuse(CommonError::DeadlineExceeded,
                  fmt::format("Deadline height ({}) exceeded for the config proposal ({}); voting for it is impossible",
                              pending->config_propose.actual_from.value, height.value));
  }
  if (schema.config_confirms.confirmed_by(vote.propose_hash, *author)) {
    return refuse(tarvel::to_execution_error(ConfigurationError::DuplicateVote));
  }
  schema.config_confirms.confirm(vote.propose_hash, *author);
  supervisor_log().trace("Propose config {} has been confirmed by {}", tarvel_crypto::debug_string(vote.propose_hash),
                         tarvel_crypto::debug_string(*author));
  return {};
}

// Ids rise from a stored counter. The first call finds none and scans the instances: with ids 0, 3
// and 5 it returns 6 and stores 7, and with no instances it returns 1 and stores 2. Later calls
// use the counter alone.
InstanceId allocate_instance_id(ExecutionContext& context) {
  auto schema = open_schema(context.service_data());
  if (const auto vacant = schema.vacant_instance_id.get()) {
    schema.vacant_instance_id.set(*vacant + 1);
    return *vacant;
  }
  InstanceId largest = 0;
  auto states = tarvel::Schema(context.data().fork().readonly()).instances().values();
  while (auto state = states.next()) largest = std::max(largest, state->spec.id);
  schema.vacant_instance_id.set(largest + 2);
  return largest + 1;
}

// ---- Data migrations ---------------------------------------------------------------------

CallResult fail_migration(ExecutionContext& context, const MigrationRequest& request, ExecutionError error,
                          bool started) {
  // `started` is false when the dispatcher refused to begin, which leaves nothing to roll back,
  // and true when a node reported an error or a differing hash. The result is an error only if the
  // rollback fails, so that the failed state outlives the transaction.
  if (started) {
    supervisor_log().warn("Migration for a request {} failed. Reason: {}. This migration is going to be rolled back.",
                          request.debug_string(), error.message());
  } else {
    supervisor_log().warn("Migration for a request {} failed to start. Reason: {}.", request.debug_string(),
                          error.message());
  }
  const Height height = core_of(context).height();
  {
    auto schema = open_schema(context.service_data());
    auto state = schema.migration_states.get(request);
    // The callers have just written or read this state, so its absence is a broken invariant.
    if (!state) tarvel::panic(std::string(MISSING_MIGRATION_STATE));
    state->inner = AsyncEventState::failed(height, std::move(error));
    schema.migration_states.put(request, std::move(*state));
    schema.pending_migrations.remove(request);
  }
  // Done after the handles above are closed, as the dispatcher works on the same fork.
  if (started) return context.supervisor_extensions().rollback_migration(request.service);
  return {};
}

CallResult Supervisor::request_migration(ExecutionContext& context, MigrationRequest request) {
  const auto author = get_validator(context);
  if (!author) return refuse(author.error());
  const auto instance = get_instance_by_name(context, request.service);
  if (!instance) return refuse(instance.error());
  const auto core = core_of(context);
  const std::size_t validators = core.consensus_config().validator_keys.size();
  const Height height = core.height();
  if (request.deadline_height < height) {
    return refuse(CommonError::ActualFromIsPast,
                  fmt::format("Deadline height ({}) for the migration request is in the past (current height: {})",
                              request.deadline_height.value, height.value));
  }
  {
    auto schema = open_schema(context.service_data());
    // The confirmation is recorded before the state is looked at, so it is kept even when the
    // migration is already under way.
    const std::size_t confirmations = schema.migration_requests.confirm(request, *author);
    if (const auto state = schema.migration_states.get(request)) {
      // A migration under way is not evaluated again, and neither is one that
      // succeeded: approving it again would only have the dispatcher refuse
      // it and overwrite the success with that refusal.
      if (state->inner.kind == AsyncEventState::Kind::Pending || state->inner.kind == AsyncEventState::Kind::Succeed) {
        return {};
      }
    }
    // A request that failed or timed out gets here too and can be started again. Its earlier
    // confirmations are not cleared, so it need not gather them all anew.
    if (!approved(load_config(schema).mode, confirmations, validators)) return {};
    supervisor_log().trace("Migration request for instance {} accepted", request.service);
    // A fresh state replaces one left by an earlier attempt. It has no reference hash, so the
    // first successful report of this attempt sets it.
    schema.migration_states.put(request,
                                MigrationState{AsyncEventState::pending(), instance->effective_data_version(), {}});
    schema.pending_migrations.insert(request);
  }

  const auto kind = context.supervisor_extensions().initiate_migration(request.new_artifact, request.service);
  // The refusal becomes a failed state and the call succeeds. Returning the error itself would
  // undo the state, and with it the only record of why the migration did not start.
  if (!kind) return fail_migration(context, request, kind.error(), false);
  // Such a migration is complete as soon as it is accepted: no node reports a result and nothing
  // is left to flush, so the success and the new version are written at once.
  if (*kind == tarvel::MigrationKind::FastForward) {
    supervisor_log().trace("Applied fast-forward migration with request {}", request.debug_string());
    auto schema = open_schema(context.service_data());
    auto state = schema.migration_states.get(request);
    if (!state) tarvel::panic(std::string(MISSING_MIGRATION_STATE));
    state->update(AsyncEventState::succeed(), request.new_artifact.version);
    schema.migration_states.put(request, std::move(*state));
    schema.pending_migrations.remove(request);
  }
  return {};
}

CallResult Supervisor::report_migration_result(ExecutionContext& context, MigrationResult result) {
  const auto author = get_validator(context);
  if (!author) return refuse(author.error());
  const auto core = core_of(context);
  const Height height = core.height();
  const auto& request = result.request;
  // A copy, read through a temporary handle. fail_migration can therefore open the indexes itself,
  // and changes to the copy count only once it is put back.
  std::optional<MigrationState> state = open_schema(context.service_data()).migration_states.get(request);
  if (!state) {
    return refuse(MigrationError::MigrationNotRegistered,
                  fmt::format("Migration request {} is not registered; impossible to process its result",
                              request.debug_string()));
  }
  // Once one validator's failure or the deadline has ended the migration, later reports are
  // accepted without effect, so their authors get no error.
  if (state->inner.kind == AsyncEventState::Kind::Timeout || state->inner.kind == AsyncEventState::Kind::Failed) {
    return {};
  }
  if (request.deadline_height < height) {
    return refuse(CommonError::DeadlineExceeded,
                  fmt::format("Deadline height ({}) exceeded for the migration request ({}); reporting its result is "
                              "impossible",
                              request.deadline_height.value, height.value));
  }
  // One reported error ends the migration for all validators, however many have succeeded.
  if (!result.status.result) {
    return fail_migration(context, request, describe(MigrationError::MigrationExecutionFailed, result.status.result.error()),
                          true);
  }
  const auto& hash = *result.status.result;
  // The first hash reported becomes the reference for the others. If one validator reports H and
  // the next one H, both stand; a third with another hash fails the migration, since the nodes
  // would otherwise hold different data.
  if (!state->reference_state_hash) {
    state->reference_state_hash = hash;
  } else if (*state->reference_state_hash != hash) {
    return fail_migration(context, request, tarvel::to_execution_error(MigrationError::StateHashMismatch), true);
  }

  {
    auto schema = open_schema(context.service_data());
    // Saved before the check below, because a call that returns there must still leave the
    // reference hash for later reports.
    schema.migration_states.put(request, *state);
    schema.migration_confirmations.confirm(request, *author);
    const auto validators = core.consensus_config().validator_keys;
    if (!schema.migration_confirmations.intersect_with_validators(request, validators)) return {};
    supervisor_log().trace("Confirming commit of migration request {}. Result state hash: {}", request.debug_string(),
                           tarvel_crypto::debug_string(hash));
    schema.migration_states.put(request, *state);
    // Taken off the pending list, so that after_commit asks for no more reports and the deadline
    // no longer applies. The state stays pending until before_transactions has flushed the
    // migration in the next block and marks it as succeeded.
    schema.pending_migrations.remove(request);
    schema.migrations_to_flush.insert(request);
  }
  // An error from the dispatcher fails the whole call, which also takes back the index changes
  // above, so the request is not left waiting for a flush without a commit.
  return context.supervisor_extensions().commit_migration(request.service, hash);
}

}  // namespace tarvel_supervisor
