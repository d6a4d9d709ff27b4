/*
 * Runs the supervisor as a service: turns method ids into calls, stores its configuration and does
 * the work due around each block. Transactions gather requests and votes in the service's indexes.
 * Before a block's transactions the hooks drop what has expired and finish committed migrations,
 * after them they apply an accepted configuration proposal, and after the commit the node starts
 * deployments and sends its own results. Those results come back as transactions, which closes the
 * loop. The two hooks that write close their index handles before calling into services or the
 * dispatcher, which work on the same fork.
 */
#include "tarvel_supervisor/supervisor.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "log.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel_base/log.h"
#include "tarvel_base/panic.h"
#include "tarvel/proto/sources.h"
#include "tarvel/runtime/dispatcher/supervisor_extensions.h"
#include "tarvel_builtin/after_commit.h"
#include "tarvel_builtin/api.h"
#include "tarvel_supervisor/api.h"
#include "tarvel_builtin/broadcast.h"
#include "tarvel_supervisor/proto/service.h"
#include "tarvel_supervisor/schema.h"
#include "tarvel_supervisor/transactions.h"

namespace tarvel_supervisor {

namespace mdb = tarvel_merkledb;

spdlog::logger& supervisor_log() {
  return *tarvel::target_logger<"tarvel_supervisor">();
}

// ---- Errors -----------------------------------------------------------------

std::string_view to_string(CommonError error) {
  // No default is given, so that a compiler can warn when a new error has no text here. The views
  // point to string literals and stay valid for the life of the program.
  switch (error) {
    case CommonError::DeadlineExceeded:
      return "Deadline exceeded for the current transaction.";
    case CommonError::ActualFromIsPast:
      return "Actual height for transaction is in the past.";
  }
  return {};
}

// These are the general texts. Where a transaction knows more, such as the two configuration
// numbers that differ, it supplies its own description with the same code.
std::string_view to_string(ConfigurationError error) {
  switch (error) {
    case ConfigurationError::ActiveProposalExists:
      return "Active configuration change proposal already exists.";
    case ConfigurationError::MalformedProposal:
      return "Malformed configuration change proposal.";
    case ConfigurationError::ProposalNotRegistered:
      return "This configuration change proposal is not registered.";
    case ConfigurationError::DuplicateVote:
      return "Transaction author attempts to vote twice.";
    case ConfigurationError::IncorrectConfigurationNumber:
      return "Incorrect configuration number.";
    case ConfigurationError::InvalidSupervisorConfig:
      return "Invalid configuration for supervisor.";
  }
  return {};
}

std::string_view to_string(MigrationError error) {
  switch (error) {
    case MigrationError::MigrationNotRegistered:
      return "Migration request has not been registered or accepted.";
    case MigrationError::MigrationExecutionFailed:
      return "Migration was started but failed during the execution.";
    case MigrationError::StateHashMismatch:
      return "Several nodes reported different state hashes.";
  }
  return {};
}

// ---- The service ------------------------------------------------------------

namespace {

// One table serves all Supervisor objects: a local static is built once, on the first call, and
// the object is passed in with each call. The numbers are part of the protocol. The hooks send
// reports to ids 1 and 5, and configuration proposals call 0 and later 1 of the configure
// interface, so renumbering a method would lead existing callers to another one.
const tarvel_builtin::ServiceDispatcher<Supervisor>& dispatcher() {
  static const tarvel_builtin::ServiceDispatcher<Supervisor> instance(
      tarvel_builtin::Interface<Supervisor>("")
          .method<&Supervisor::request_artifact_deploy>(0)
          .method<&Supervisor::report_deploy_result>(1)
          .method<&Supervisor::propose_config_change>(2)
          .method<&Supervisor::confirm_config_change>(3)
          .method<&Supervisor::request_migration>(4)
          .method<&Supervisor::report_migration_result>(5),
      tarvel_builtin::Interface<Supervisor>(std::string(tarvel_builtin::CONFIGURE_INTERFACE_NAME))
          .method<&Supervisor::verify_config>(0)
          .method<&Supervisor::apply_config>(1));
  return instance;
}

// Replaces the whole configuration. The schema handle is a temporary that ends with the statement,
// so no index is held when the caller goes on.
void store_config(ExecutionContext& context, SupervisorConfig config) {
  open_schema(context.service_data()).configuration.set(config);
}


}  // namespace

// Both inputs are constants of the program, so a bad value is a programming mistake and ends in a
// panic, not in an error for the caller.
tarvel::ArtifactId Supervisor::artifact_id() {
  auto version = tarvel::Version::parse(ARTIFACT_VERSION);
  if (!version) tarvel::panic("Cannot parse artifact version");
  auto id = tarvel::ArtifactId::create(tarvel::RuntimeIdentifier::Tarvel, std::string(ARTIFACT_NAME), *version);
  if (!id) tarvel::panic("Invalid artifact identifier");
  return std::move(*id);
}

tarvel_builtin::Spec<SupervisorFactory> Supervisor::builtin_instance(SupervisorConfig config) {
  return tarvel_builtin::Spec<SupervisorFactory>(SupervisorFactory())
      .with_instance(DEFAULT_INSTANCE_ID, std::string(DEFAULT_INSTANCE_NAME), config);
}

// Nothing is stored unless the bytes decode. The approval checks in the transactions and in
// after_transactions read their mode from this configuration, so it has to be in place before
// them.
CallResult Supervisor::initialize(ExecutionContext& context, std::vector<std::uint8_t> parameters) {
  // The decoding error is not reported: the fixed text says all there is.
  auto config = mdb::from_bytes<SupervisorConfig>(parameters);
  if (!config) return std::unexpected(tarvel::to_execution_error(ConfigurationError::InvalidSupervisorConfig));
  store_config(context, *config);
  return {};
}

void Supervisor::wire_api(tarvel_builtin::ServiceApiBuilder& builder) { wire(builder); }

CallResult Supervisor::call(ExecutionContext& context, std::uint32_t method_id, tarvel_crypto::ByteSpan arguments) {
  return dispatcher().call(*this, context, method_id, arguments);
}

CallResult Supervisor::verify_config(ExecutionContext&, SupervisorConfig) { return {}; }

CallResult Supervisor::apply_config(ExecutionContext& context, SupervisorConfig config) {
  store_config(context, config);
  return {};
}

// ---- Block hooks -------------------------------------------------------------------

namespace {

mdb::Prefixed<mdb::Fork*> supervisor_data(const ExecutionContext& context) { return context.service_data(); }

// Gives the height of the last committed block: 9 while block 10 is being executed. The deadline
// comparisons in before_transactions rest on this.
tarvel::Height current_height(const ExecutionContext& context) {
  return tarvel::CoreSchema<mdb::ReadonlyFork>(context.data().fork().readonly()).height();
}

// The method ids the supervisor's own reports are sent to.
constexpr std::uint32_t REPORT_DEPLOY_RESULT = 1;
// Both numbers have to stay equal to those that dispatcher() gives to report_deploy_result and
// report_migration_result.
constexpr std::uint32_t REPORT_MIGRATION_RESULT = 5;

// Signs and hands over a call of the supervisor's own interface without
// waiting for room in the node's channel; the send error, if any.
std::optional<tarvel_async::SendError> send_report(tarvel_builtin::Broadcaster broadcaster, std::uint32_t method,
                                             std::vector<std::uint8_t> arguments) {
  auto sent = tarvel_builtin::generic_call(std::move(broadcaster).blocking(), tarvel::MethodDescriptor{"", method},
                                           std::move(arguments));
  if (sent) return std::nullopt;
  return sent.error();
}

// Called once with the outcome of this node's deployment of `request`:
// a validator reports it, any other node does nothing. Always succeeds.
tarvel::DeployResult deployment_callback(const std::optional<tarvel_builtin::Broadcaster>& broadcaster,
                                         const DeployRequest& request, tarvel::DeployResult outcome) {
  if (!broadcaster) return {};
  supervisor_log().trace("Sending deployment result report {}", request.debug_string());
  const DeployResult report{request, tarvel::ExecutionStatus{std::move(outcome)}};
  // A failed send is only logged. This node's confirmation is then still missing, so after_commit
  // takes the request up again after the next block while it is pending.
  if (auto error = send_report(*broadcaster, REPORT_DEPLOY_RESULT, mdb::to_bytes(report))) {
    supervisor_log().error("Cannot send `DeployResult`: {}", error->message());
  }
  return {};
}

// The dispatcher's record of instance `id`, which a checked proposal
// names; its absence is a broken invariant.
tarvel::InstanceState known_instance(const ExecutionContext& context, tarvel::InstanceId id) {
  auto state = tarvel::Schema<mdb::ReadonlyFork>(context.data().fork().readonly()).get_instance(id);
  if (!state) tarvel::panic("BUG: Instance with the specified ID is absent in the dispatcher schema");
  return std::move(*state);
}

// Applies one change of an accepted proposal; the first error ends the hook.
CallResult apply_change(ExecutionContext& context, const ConfigChange& change) {
  auto& log = supervisor_log();
  // The case constants are also the indices of the variant, so the `std::get` in each case names
  // the alternative that is present and cannot throw.
  switch (change.value.index()) {
    case ConfigChange::CONSENSUS: {
      const auto& config = std::get<ConfigChange::CONSENSUS>(change.value);
      log.trace("Updating consensus configuration {}", tarvel::debug_string(config));
      context.supervisor_extensions().writeable_core_schema().consensus_config_entry().set(config);
      return {};
    }
    case ConfigChange::SERVICE: {
      const auto& service = std::get<ConfigChange::SERVICE>(change.value);
      log.trace("Updating service instance configuration, instance ID is {}", service.instance_id);
      // Method 1 applies the parameters; check_change sent the same ones to method 0 when the
      // proposal was made. Blocks may have passed since, so this call can still fail.
      auto applied = context.generic_call_mut(
          service.instance_id, tarvel::MethodDescriptor{std::string(tarvel_builtin::CONFIGURE_INTERFACE_NAME), 1},
          service.params);
      if (!applied) log.error("An error occurred while applying service configuration. {}", applied.error().message());
      return applied;
    }
    case ConfigChange::START_SERVICE: {
      const auto& start = std::get<ConfigChange::START_SERVICE>(change.value);
      log.trace("Request add service with name {} from artifact {}", start.name, start.artifact.to_string());
      // The id is given out here and not when the proposal is made, so proposals that are never
      // accepted use up no ids.
      const auto id = allocate_instance_id(context);
      auto added = context.supervisor_extensions().initiate_adding_service(
          tarvel::InstanceSpec::from_raw_parts(id, start.name, start.artifact), start.config);
      if (!added) log.error("Service start request failed. {}", added.error().message());
      return added;
    }
    case ConfigChange::STOP_SERVICE: {
      const auto id = std::get<ConfigChange::STOP_SERVICE>(change.value).instance_id;
      // The record serves the log text, but the lookup also panics if the instance is gone, before
      // the dispatcher is asked to act.
      const auto state = known_instance(context, id);
      log.trace("Stopping service with name {} from artifact {}", state.spec.name, state.spec.artifact.to_string());
      return context.supervisor_extensions().initiate_stopping_service(id);
    }
    case ConfigChange::RESUME_SERVICE: {
      const auto& resume = std::get<ConfigChange::RESUME_SERVICE>(change.value);
      const auto state = known_instance(context, resume.instance_id);
      log.trace("Resuming service with name {} with artifact {}", state.spec.name, state.spec.artifact.to_string());
      return context.supervisor_extensions().initiate_resuming_service(resume.instance_id, resume.params);
    }
    case ConfigChange::FREEZE_SERVICE: {
      const auto id = std::get<ConfigChange::FREEZE_SERVICE>(change.value).instance_id;
      const auto state = known_instance(context, id);
      log.trace("Freezing service with name {} from artifact {}", state.spec.name, state.spec.artifact.to_string());
      return context.supervisor_extensions().initiate_freezing_service(id);
    }
    case ConfigChange::UNLOAD_ARTIFACT: {
      const auto& artifact = std::get<ConfigChange::UNLOAD_ARTIFACT>(change.value).artifact_id;
      log.trace("Unloading artifact `{}`", artifact.to_string());
      return context.supervisor_extensions().unload_artifact(artifact);
    }
  }
  return {};
}

}  // namespace

// Works through deployments, the proposal, finished migrations and expired migrations in that
// order. An error from a flush or a rollback ends the hook at once and leaves the later steps
// undone.
CallResult Supervisor::before_transactions(ExecutionContext& context) {
  // Outdated deployment requests.
  tarvel::Height height = current_height(context);
  {
    auto schema = open_schema(supervisor_data(context));
    // Collected first and removed afterwards, because removing entries during the walk would
    // change the index under its own iterator.
    std::vector<DeployRequest> outdated;
    auto pending = schema.pending_deployments.values();
    while (auto request = pending.next()) {
      // The deadline block itself still counts: a request with deadline 10 is kept while block 10
      // runs at height 9, and goes at the start of block 11.
      if (request->deadline_height <= height) outdated.push_back(std::move(*request));
    }
    for (const auto& request : outdated) {
      schema.pending_deployments.remove(request.artifact);
      // Only a pending state becomes a timeout; an outcome already recorded must not be
      // overwritten.
      if (const auto state = schema.deploy_states.get(request); state && state->is_pending()) {
        schema.deploy_states.put(request, AsyncEventState::timeout());
      }
      supervisor_log().trace("Removed outdated deployment request {}", request.debug_string());
    }
  }

  // The outdated configuration proposal; its votes stay.
  {
    auto schema = open_schema(supervisor_data(context));
    // A proposal for block 10 is judged at the end of block 10. If it was not accepted then, it is
    // still here at height 10 and has to make room for a new one.
    if (const auto proposal = schema.pending_proposal.get(); proposal && proposal->config_propose.actual_from <= height) {
      supervisor_log().trace("Removed outdated config proposal");
      schema.pending_proposal.remove();
    }
  }

  // Migrations committed in the previous block. Flushing rewrites the fork,
  // so no index is held while it runs.
  std::vector<MigrationRequest> to_flush;
  {
    auto schema = open_schema(supervisor_data(context));
    auto requests = schema.migrations_to_flush.values();
    while (auto request = requests.next()) to_flush.push_back(std::move(*request));
    // Emptied as soon as the entries are copied, so that a later block does not flush them again.
    schema.migrations_to_flush.clear();
  }
  for (const auto& request : to_flush) {
    if (auto flushed = context.supervisor_extensions().flush_migration(request.service); !flushed) return flushed;
    supervisor_log().trace("Flushed and finished migration with request {}", request.debug_string());
    auto schema = open_schema(supervisor_data(context));
    auto state = schema.migration_states.get(request);
    // request_migration writes the state before the request can become pending, and a request gets
    // into the flush list only from a report that found its state. A missing one is therefore a
    // broken invariant.
    if (!state) tarvel::panic(std::string(MISSING_MIGRATION_STATE));
    // Looked up after the flush, so that the version stored with the success is the one the
    // dispatcher holds once the migration is finished.
    const auto instance = get_instance_by_name(context, request.service);
    if (!instance) {
      tarvel::panic("BUG: Migration succeed, but there is no such instance in core" + instance.error().message());
    }
    state->update(AsyncEventState::succeed(), instance->effective_data_version());
    schema.migration_states.put(request, std::move(*state));
  }

  // Outdated migration requests, rolled back.
  height = current_height(context);
  std::vector<MigrationRequest> outdated;
  {
    auto schema = open_schema(supervisor_data(context));
    auto requests = schema.pending_migrations.values();
    while (auto request = requests.next()) {
      if (request->deadline_height <= height) outdated.push_back(std::move(*request));
    }
  }
  for (const auto& request : outdated) {
    bool roll_back = false;
    {
      auto schema = open_schema(supervisor_data(context));
      schema.pending_migrations.remove(request);
      auto state = schema.migration_states.get(request);
      if (!state) tarvel::panic(std::string(MISSING_MIGRATION_STATE));
      // Only a migration still pending is timed out and rolled back. The flag carries that
      // decision out of the scope, so the handles are closed before the rollback.
      if (state->inner.is_pending()) {
        state->inner = AsyncEventState::timeout();
        schema.migration_states.put(request, std::move(*state));
        roll_back = true;
      }
    }
    if (roll_back) {
      if (auto rolled = context.supervisor_extensions().rollback_migration(request.service); !rolled) return rolled;
    }
    supervisor_log().trace("Removed outdated migration request {}", request.debug_string());
  }
  return {};
}

CallResult Supervisor::after_transactions(ExecutionContext& context) {
  // The proposal is judged in one block only, the one named by its `actual_from`, and not when the
  // votes suffice. If block 7 brings the last vote needed and `actual_from` is 10, the changes are
  // applied at the end of block 10.
  std::optional<ConfigProposalWithHash> proposal;
  {
    auto schema = open_schema(supervisor_data(context));
    const Mode mode = load_config(schema).mode;
    const tarvel::CoreSchema<mdb::ReadonlyFork> core(context.data().fork().readonly());
    // The height of the block being executed.
    const tarvel::Height block{core.block_hashes_by_height().len()};
    proposal = schema.pending_proposal.get();
    if (!proposal || proposal->config_propose.actual_from != block) return {};
    const std::size_t validators = core.consensus_config().validator_keys.size();
    // Every key counts, also one whose validator has left since it voted.
    const std::size_t confirmations = schema.config_confirms.confirmations(proposal->propose_hash);
    if (!approved(mode, confirmations, validators)) return {};
    supervisor_log().info("New configuration has been accepted: {}", proposal->config_propose.debug_string());
    // The local copy carries the changes from here on, so the stored proposal can go before they
    // run.
    schema.pending_proposal.remove();
  }
  // Changes may call services, the supervisor's own `Configure` among them:
  // no index of the supervisor is held meanwhile.
  for (const auto& change : proposal->config_propose.changes) {
    if (auto applied = apply_change(context, change); !applied) return applied;
  }
  return {};
}

// Reads committed data and changes none of it. Results are sent as transactions instead, so that
// all nodes record them in the same block and order.
void Supervisor::after_commit(tarvel_builtin::AfterCommitContext& context) {
  // Confirmations are stored under the key of a report's author, so looking up this node's key
  // tells whether its own report has been committed.
  const auto key = context.service_key();
  const auto schema = open_schema(context.service_data());

  // This node's deployments of approved artifacts.
  std::vector<DeployRequest> to_deploy;
  auto deployments = schema.pending_deployments.values();
  while (auto request = deployments.next()) {
    const auto state = schema.deploy_states.get(*request);
    // Until that confirmation is on the chain, the deployment is started anew after each commit. A
    // node that sends no reports never gets a confirmation and goes on until the state is no
    // longer pending.
    if (state && state->is_pending() && !schema.deploy_confirmations.confirmed_by(*request, key)) {
      to_deploy.push_back(std::move(*request));
    }
  }
  for (auto& request : to_deploy) {
    auto broadcaster = context.broadcaster();
    auto extensions = context.supervisor_extensions();
    if (!extensions) {
      tarvel::panic(
          "`Supervisor` is installed as a non-privileged service. For correct operation, `Supervisor` needs to have "
          "numeric ID 0.");
    }
    // Copied beforehand because `request` is moved into the callback within the same argument
    // list, where the order of evaluation is not fixed.
    auto artifact = request.artifact;
    const auto spec = request.spec;
    extensions->start_deploy(std::move(artifact), spec,
                             [broadcaster = std::move(broadcaster), request = std::move(request)](
                                 tarvel::DeployResult outcome) mutable {
                               return deployment_callback(broadcaster, request, std::move(outcome));
                             });
  }

  // This validator's results of pending migrations.
  std::vector<MigrationRequest> to_report;
  auto migrations = schema.pending_migrations.values();
  while (auto request = migrations.next()) {
    const auto state = schema.migration_states.get(*request);
    if (!state) tarvel::panic(std::string(MISSING_MIGRATION_STATE));
    if (state->inner.is_pending() && !schema.migration_confirmations.confirmed_by(*request, key)) {
      to_report.push_back(std::move(*request));
    }
  }
  for (auto& request : to_report) {
    auto local = context.data().for_dispatcher().local_migration_result(request.service);
    auto broadcaster = context.broadcaster();
    // A missing local result is not an error: the request stays pending and is looked at again
    // after the next commit.
    if (!local || !broadcaster) continue;
    const MigrationResult report{std::move(request), std::move(*local)};
    if (auto error = send_report(std::move(*broadcaster), REPORT_MIGRATION_RESULT, mdb::to_bytes(report))) {
      supervisor_log().error("Cannot send `MigrationResult`: {}", error->message());
    }
  }
}

// ---- The factory --------------------------------------------------------------

tarvel::ArtifactId SupervisorFactory::artifact_id() const { return Supervisor::artifact_id(); }

std::unique_ptr<tarvel_builtin::Service> SupervisorFactory::create_instance() const {
  return std::make_unique<Supervisor>();
}

// The supervisor's own two files are the sources; the core files are passed along as includes,
// picked by name from the core's list.
tarvel_builtin::ArtifactProtobufSpec SupervisorFactory::artifact_protobuf_spec() const {
  static constexpr std::string_view kIncludes[] = {
      "tarvel/runtime/errors.proto", "tarvel/key_value_sequence.proto", "tarvel/runtime/lifecycle.proto",
      "tarvel/blockchain.proto",     "tarvel/runtime/base.proto",       "tarvel/runtime/auth.proto",
      "tarvel/crypto/types.proto",   "tarvel/messages.proto",           "tarvel/proofs.proto",
  };
  const auto core = tarvel::core_proto_sources();
  std::vector<std::pair<std::string_view, std::string_view>> includes;
  for (auto name : kIncludes) {
    const auto it =
        std::find_if(core.begin(), core.end(), [&](const tarvel::ProtoSource& s) { return s.name == name; });
    // The names above must match those of the core sources exactly; a renamed core file shows up
    // here as a panic.
    if (it == core.end()) tarvel::panic("BUG: the core sources lack " + std::string(name));
    includes.emplace_back(it->name, it->text);
  }
  return tarvel_builtin::ArtifactProtobufSpec(
      {{"service.proto", service_proto_text()}, {"schema.proto", schema_proto_text()}}, includes);
}

}  // namespace tarvel_supervisor
