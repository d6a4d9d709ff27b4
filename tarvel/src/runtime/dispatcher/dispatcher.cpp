/*
 * Routes work between the blockchain and the runtimes that execute services. Transactions and
 * block hooks run against a fork, which is flushed after a success and rolled back after a
 * failure; lifecycle changes they request are only recorded there. At commit those records are
 * taken out, migrations are settled, the fork becomes a patch, and artifacts and service statuses
 * are passed to the runtimes. The in-memory maps `services_` and `service_names_` mirror the
 * committed statuses, so after a restart `restore_state` has to rebuild them.
 */
#include "tarvel/runtime/dispatcher/dispatcher.h"

#include <fmt/format.h>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel_base/log.h"
#include "tarvel_base/panic.h"
#include "log.h"
#include "tarvel_base/quoted.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_merkledb/access/extensions.h"

namespace tarvel {
spdlog::logger& dispatcher_log() {
  return *target_logger<"tarvel::runtime::dispatcher">();
}

namespace {

namespace mdb = tarvel_merkledb;

// The bytes as "[1, 2]".
std::string bytes_debug(const std::vector<std::uint8_t>& bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace

Dispatcher::Dispatcher(Blockchain& blockchain, std::vector<RuntimeInstance> runtimes) : migrations_(blockchain.db()) {
  // A repeated ID keeps the last runtime given: for IDs 1, 2, 1 the third instance replaces the
  // first, which is then never initialised. Initialisation waits for a second loop so that it
  // starts with the full set registered.
  for (auto& runtime : runtimes) runtimes_.insert_or_assign(runtime.id, std::move(runtime.instance));
  for (auto& [id, runtime] : runtimes_) runtime->initialize(blockchain);
}

Dispatcher::~Dispatcher() = default;

// ---- Start-up ------------------------------------------------------------

void Dispatcher::restore_state(const mdb::Snapshot& snapshot) {
  {
    // Artifacts are deployed before any instance is touched, because the next block hands
    // instances to runtimes that need the artifact code. The same spec deployed once before, so a
    // failure now means the stored state cannot be reproduced, and start-up stops.
    const auto artifacts = for_dispatcher(snapshot).artifacts();
    auto entries = artifacts.iter();
    while (auto entry = entries.next()) {
      auto& [artifact, state] = *entry;
      if (auto deployed = deploy_artifact(artifact, std::move(state.deploy_spec)); !deployed) {
        panic(fmt::format("BUG: Cannot restore blockchain state; artifact `{}` failed to deploy after successful "
                          "previous deployment. Reported error: {}",
                          artifact.to_string(), deployed.error().message()));
      }
    }
  }
  {
    const auto instances = for_dispatcher(snapshot).instances();
    auto states = instances.values();
    while (auto state = states.next()) {
      update_service_status(snapshot, *state);
      const auto& migration = state->status->migration;
      // A migration with `completed_hash` has already had its outcome agreed on, and one with a
      // stored local result has finished here. Only migrations with neither are run again.
      if (!migration || migration->completed_hash) continue;
      if (for_dispatcher(snapshot).local_migration_result(state->spec.name)) continue;
      // An earlier run may have merged its output without its result being
      // stored; the rerun starts from a clean namespace, or its hash would
      // cover that output twice.
      auto fork = migrations_.db()->fork();
      mdb::rollback_migration(fork, state->spec.name);
      // The clean-up goes through a fork of its own and is merged at once, so that it is in the
      // database before the script starts writing there.
      if (auto merged = migrations_.db()->merge(std::move(fork).into_patch()); !merged) {
        panic("Cannot discard an unfinished migration: " + merged.error().message());
      }
      start_migration_script(migration->target, state->spec, state->effective_data_version());
    }
  }
  // Runs last, when the artifacts are deployed, the statuses are known and interrupted migrations
  // have been restarted.
  for (auto& [id, runtime] : runtimes_) runtime->on_resume();
}

// Records the artifact as active in the fork and then deploys it immediately, without the pending
// stage that `commit_block` handles. Either failure panics, since there is no caller that could
// carry on without a built-in artifact.
void Dispatcher::add_builtin_artifact(mdb::Fork& fork, ArtifactId artifact, std::vector<std::uint8_t> deploy_spec) {
  auto recorded = Schema<mdb::Fork*>(&fork).add_active_artifact(artifact, deploy_spec);
  if (!recorded) panic("Cannot deploy a built-in artifact: " + recorded.error().message());
  auto deployed = deploy_artifact(std::move(artifact), std::move(deploy_spec));
  if (!deployed) panic("Cannot deploy a built-in artifact: " + deployed.error().message());
}

// Runs the service constructor inside a top-level context and records the instance only if it
// succeeds. The instance becomes active later, through `start_builtin_instances`.
CallResult Dispatcher::add_builtin_service(mdb::Fork& fork, const InstanceSpec& spec,
                                           std::vector<std::uint8_t> constructor) {
  TopLevelContext context(fork, *this, spec.as_descriptor(), Caller{Caller::BlockchainEvent{}}, std::nullopt);
  return std::move(context).call([&](ExecutionContext& parent) -> CallResult {
    Runtime* runtime = runtime_by_id(spec.artifact.runtime_id);
    if (!runtime) return std::unexpected(to_execution_error(CoreError::IncorrectRuntime));
    // The child context carries the new service's descriptor, and its error is handled through
    // `parent`, which owns the decision to roll back.
    auto context = parent.reborrow(spec.as_descriptor());
    auto added = runtime->initiate_adding_service(context, spec.artifact, std::move(constructor));
    if (!added) {
      parent.set_should_rollback();
      // The error is labelled here because the runtime and the call site are known at this point;
      // a refusal by the schema below is returned as it is.
      added.error().set_runtime_id(spec.artifact.runtime_id);
      added.error().set_call_site(CallSite::create(spec.id, CallType::constructor()));
      return added;
    }
    return Schema<mdb::Fork*>(&fork).initiate_adding_service(spec);
  });
}

// Activates the services added by `add_builtin_service` and tells their runtimes. Pending statuses
// are activated before the modified instances are taken, so that the list holds the new statuses.
mdb::Patch Dispatcher::start_builtin_instances(mdb::Fork fork) {
  std::vector<std::pair<InstanceState, std::optional<MigrationStep>>> modified;
  {
    Schema<mdb::Fork*> schema(&fork);
    schema.activate_pending();
    modified = schema.take_modified_instances();
  }
  // The schema holds a pointer to the fork, hence its own scope above: it must be gone before the
  // fork is moved. The runtimes then read from the patch, which already contains the activated
  // state.
  auto patch = std::move(fork).into_patch();
  for (const auto& [state, step] : modified) update_service_status(patch, state);
  return patch;
}

DeployResult Dispatcher::deploy_artifact(ArtifactId artifact, std::vector<std::uint8_t> deploy_spec) {
  dispatcher_log().info("Deploying artifact `{}` with payload {}", artifact.to_string(), bytes_debug(deploy_spec));
  // Copied out first because `artifact` is moved into the runtime before the ID is needed to label
  // an error.
  const std::uint32_t runtime_id = artifact.runtime_id;
  Runtime* runtime = runtime_by_id(runtime_id);
  if (!runtime) {
    return std::unexpected(with_description(
        CoreError::IncorrectRuntime,
        fmt::format("Cannot deploy an artifact `{}` depending on the unknown runtime with ID {}", artifact.to_string(),
                    runtime_id)));
  }
  // `wait` blocks the calling thread until the runtime has finished, so deployment is synchronous
  // for all callers here.
  auto result = runtime->deploy_artifact(std::move(artifact), std::move(deploy_spec)).wait();
  if (!result) result.error().set_runtime_id(runtime_id);
  return result;
}

// ---- Lookups -------------------------------------------------------------

Runtime* Dispatcher::runtime_by_id(std::uint32_t id) const {
  const auto it = runtimes_.find(id);
  return it == runtimes_.end() ? nullptr : it->second.get();
}

// Entries reach `services_` through `update_service_status`, which has already found their
// runtime, so a miss is a broken invariant and panics instead of returning an error.
Runtime& Dispatcher::runtime_of(InstanceId id, const ServiceEntry& entry) const {
  Runtime* runtime = runtime_by_id(entry.runtime_id);
  if (!runtime) {
    panic(fmt::format("BUG: runtime with ID {} of service `{}:{}` is not registered", entry.runtime_id, id,
                      entry.name));
  }
  return *runtime;
}

std::optional<std::pair<std::uint32_t, Runtime*>> Dispatcher::runtime_for_service(InstanceId id) const {
  const auto it = services_.find(id);
  // An inactive service looks the same as an unknown one to the caller. `execute` therefore
  // answers both with `IncorrectInstanceId`, whereas `check_tx` tells them apart.
  if (it == services_.end() || !it->second.status.is_active()) return std::nullopt;
  return std::pair{it->second.runtime_id, &runtime_of(id, it->second)};
}

std::optional<InstanceDescriptor> Dispatcher::get_service(InstanceQuery query) const {
  InstanceId id = 0;
  if (const auto* name = std::get_if<std::string_view>(&query.value)) {
    const auto found = service_names_.find(std::string(*name));
    if (found == service_names_.end()) return std::nullopt;
    id = found->second;
  } else {
    id = std::get<InstanceId>(query.value);
  }
  // A name resolves even for a service that is no longer active, because `service_names_` keeps
  // it; the status check here is what filters such services out.
  const auto it = services_.find(id);
  if (it == services_.end() || !it->second.status.is_active()) return std::nullopt;
  return InstanceDescriptor{id, it->second.name};
}

// Passes a new status to the runtime and then mirrors it in the two lookup maps. The snapshot must
// already contain the change, which is why callers pass the block's patch and not the state before
// it.
void Dispatcher::update_service_status(const mdb::Snapshot& snapshot, const InstanceState& state) {
  const std::uint32_t runtime_id = state.spec.artifact.runtime_id;
  Runtime* runtime = runtime_by_id(runtime_id);
  if (!runtime) {
    panic("BUG: `update_service_status` was invoked for incorrect runtime, this should never happen because of "
          "preemptive checks.");
  }
  runtime->update_service_status(snapshot, state);
  if (!state.status) panic("BUG: instance status cannot change to `None`");
  dispatcher_log().info("Assigning status {} to service {}", tarvel::quoted(state.status->to_string()), state.spec.to_string());
  // Stopped or frozen services are overwritten, not erased. Lookups and hooks must therefore test
  // `is_active` and cannot rely on presence in the map.
  services_.insert_or_assign(state.spec.id, ServiceEntry{runtime_id, state.spec.name, *state.status});
  service_names_.insert_or_assign(state.spec.name, state.spec.id);
}

// ---- Block execution -----------------------------------------------------

CallResult Dispatcher::execute(mdb::Fork& fork, const tarvel_crypto::Hash& tx_hash, std::uint32_t tx_index,
                               const Verified<AnyTx>& transaction) {
  // Dispatches one transaction by instance ID. An unknown or inactive service is rejected before a
  // context exists, so that path neither touches the fork nor logs.
  const CallInfo& call_info = transaction.inner().call_info;
  const auto found = runtime_for_service(call_info.instance_id);
  if (!found) {
    return std::unexpected(with_description(
        CoreError::IncorrectInstanceId,
        fmt::format("Cannot dispatch transaction to unknown service with ID {}", call_info.instance_id)));
  }
  const auto [runtime_id, runtime] = *found;

  // `at` cannot miss: `runtime_for_service` has just found this ID in the same map.
  TopLevelContext context(fork, *this, InstanceDescriptor{call_info.instance_id, services_.at(call_info.instance_id).name},
                          Caller{Caller::TransactionAuthor{transaction.author()}}, tx_hash);
  auto result = std::move(context).call([&](ExecutionContext& ctx) {
    return runtime->execute(ctx, call_info.method_id, transaction.inner().arguments);
  });
  if (result) {
    // Flushing sets the point a later rollback returns to. If transaction 0 succeeds and
    // transaction 1 fails, the rollback for 1 discards its own changes and leaves those of 0 in
    // place.
    fork.flush();
    return result;
  }
  fork.rollback();
  auto& error = result.error();
  error.set_runtime_id(runtime_id);
  error.set_call_site(CallSite::create(call_info.instance_id, CallType::method("", call_info.method_id)));
  report_error(error, fork, CallInBlock::transaction(tx_index));
  return result;
}

// Calls one hook on each active service in the map's order. A failing service loses only its own
// changes and does not stop the others; its error is returned with the place it occurred.
Dispatcher::HookErrors Dispatcher::call_service_hooks(mdb::Fork& fork, const CallType& hook) {
  const bool before = hook.kind == CallType::Kind::BeforeTransactions;
  HookErrors errors;
  for (const auto& [id, entry] : services_) {
    if (!entry.status.is_active()) continue;
    Runtime& runtime = runtime_of(id, entry);
    TopLevelContext context(fork, *this, InstanceDescriptor{id, entry.name}, Caller{Caller::BlockchainEvent{}},
                            std::nullopt);
    auto result = std::move(context).call([&](ExecutionContext& ctx) {
      return before ? runtime.before_transactions(ctx) : runtime.after_transactions(ctx);
    });
    if (result) {
      fork.flush();
      continue;
    }
    fork.rollback();
    auto& error = result.error();
    error.set_runtime_id(entry.runtime_id);
    error.set_call_site(CallSite::create(id, hook));
    auto call = before ? CallInBlock::before_transactions(id) : CallInBlock::after_transactions(id);
    report_error(error, fork, call);
    // Both values are moved here, so the report above has to come first.
    errors.emplace_back(std::move(call), std::move(error));
  }
  return errors;
}

Dispatcher::HookErrors Dispatcher::before_transactions(mdb::Fork& fork) {
  return call_service_hooks(fork, CallType::before_transactions());
}

Dispatcher::HookErrors Dispatcher::after_transactions(mdb::Fork& fork) {
  auto errors = call_service_hooks(fork, CallType::after_transactions());
  // Activation follows the hooks so that status changes they request take effect in the same
  // block. `services_` itself stays unchanged until commit, so the hooks still run against the
  // previous set of services.
  Schema<mdb::Fork*>(&fork).activate_pending();
  return errors;
}

void Dispatcher::report_error(const ExecutionError& error, mdb::Fork& fork, const CallInBlock& call) {
  // Read-only: logging a failure must not register indexes in the fork.
  const Height height = CoreSchema<mdb::ReadonlyFork>(fork.readonly()).next_height();
  // Unexpected errors are logged at error level; other kinds are ordinary outcomes of a call and
  // go to info.
  if (error.kind.type == ErrorKind::Type::Unexpected) {
    dispatcher_log().error("{} at {} resulted in unexpected error: {}", call.to_string(), debug_string(height),
                error.debug_string());
  } else {
    dispatcher_log().info("{} at {} failed: {}", call.to_string(), debug_string(height), error.debug_string());
  }
}

// Tests whether a transaction's target is active according to the snapshot, without consulting
// `services_` or running the transaction. With a cache, the schema is read once per instance ID.
CallResult Dispatcher::check_tx(const mdb::Snapshot& snapshot, const Verified<AnyTx>& transaction,
                                TxCheckCache* cache) {
  const InstanceId id = transaction.inner().call_info.instance_id;
  std::optional<InstanceStatus> status;
  // Without a cache this is a placeholder iterator; the condition below tests `cache` first, so it
  // is never compared.
  const auto cached = cache ? cache->statuses_.find(id) : TxCheckCache::Map::iterator{};
  if (cache && cached != cache->statuses_.end()) {
    status = cached->second;
  } else {
    if (auto state = for_dispatcher(snapshot).get_instance(id)) status = std::move(state->status);
    // A missing service is cached too, as an empty status. Entries are never refreshed here, so a
    // cache must not outlive the snapshot it was filled from: a service activated later would
    // still be refused.
    if (cache) cache->statuses_.emplace(id, status);
  }
  if (!status) {
    return std::unexpected(with_description(
        CoreError::IncorrectInstanceId, fmt::format("Cannot dispatch transaction to unknown service with ID {}", id)));
  }
  if (status->is_active()) return {};
  return std::unexpected(
      with_description(CoreError::ServiceNotActive,
                       fmt::format("Cannot dispatch transaction to non-active service `{}` (status: {})", id,
                                   status->to_string())));
}

// ---- Commit --------------------------------------------------------------

mdb::Patch Dispatcher::commit_block(mdb::Fork fork) {
  // 1. The block's lifecycle changes; taking them clears their marks.
  std::vector<std::pair<ArtifactId, std::optional<std::vector<std::uint8_t>>>> pending_artifacts;
  std::vector<std::pair<InstanceState, std::optional<MigrationStep>>> modified_instances;
  {
    // The schema points at the fork, so this scope ends its use before the fork is moved into a
    // patch.
    Schema<mdb::Fork*> schema(&fork);
    pending_artifacts = schema.take_pending_artifacts();
    modified_instances = schema.take_modified_instances();
  }
  // 2-4. Data migrations committed, rolled back or finished since the last
  // block settle here, while the fork is still open.
  block_on_migrations(fork, modified_instances);
  rollback_migrations(fork, modified_instances);
  // Has to follow the two calls above, which remove the threads of committed and rolled back
  // migrations. Run earlier, it could store a result for a migration that this same block rolls
  // back.
  store_finished_migrations(fork);

  // 5. Everything below reads the block's patch.
  auto patch = std::move(fork).into_patch();

  // 6. Artifacts deployed or unloaded in the block.
  for (auto& [artifact, deploy_spec] : pending_artifacts) {
    // An empty optional means unload. A present but zero-length spec is still a deployment.
    if (deploy_spec) {
      const Runtime* runtime = runtime_by_id(artifact.runtime_id);
      // The artifact may be deployed already, for example through an action handled in
      // `notify_runtimes_about_commit`. An unknown runtime falls through to `deploy_artifact`,
      // whose error then panics.
      if (runtime && runtime->is_artifact_deployed(artifact)) continue;
      dispatcher_log().info("Blocking until artifact `{}` is deployed", artifact.to_string());
      if (auto deployed = deploy_artifact(artifact, std::move(*deploy_spec)); !deployed) {
        panic("Unable to deploy registered artifact. " + deployed.error().message());
      }
    } else {
      dispatcher_log().info("Unloading artifact `{}`", artifact.to_string());
      Runtime* runtime = runtime_by_id(artifact.runtime_id);
      if (!runtime) panic("BUG: Cannot obtain runtime for an unloaded artifact");
      runtime->unload_artifact(artifact);
    }
  }

  // 7. Services whose status changed in the block.
  for (const auto& [state, migration_step] : modified_instances) {
    if (!state.status) panic("BUG: Service status cannot be changed to `None`");
    // Artifacts were handled first, so a service started in this block finds its code deployed.
    update_service_status(patch, state);
    // An instance without a step also fails this comparison, so only newly started migrations go
    // on to launch a script.
    if (migration_step != MigrationStep::Start) continue;
    const auto& migration = state.status->migration;
    if (!migration || migration->completed_hash) panic("BUG: Migration target is not specified for ongoing migration");
    start_migration_script(migration->target, state.spec, state.effective_data_version());
  }
  return patch;
}

// Lets each runtime react to the commit and afterwards carries out the requests left in the
// mailbox. Nothing is deployed until the last runtime has been notified.
void Dispatcher::notify_runtimes_about_commit(const mdb::Snapshot& snapshot) {
  Mailbox mailbox;
  for (auto& [id, runtime] : runtimes_) runtime->after_commit(snapshot, mailbox);
  for (auto& action : std::move(mailbox).into_actions()) {
    // `std::get` throws for any other alternative, so a new kind of commit action needs its own
    // handling here.
    auto& deploy = std::get<CommitAction::DeployArtifact>(action.kind);
    auto result = deploy_artifact(deploy.artifact, deploy.spec);
    // `then` receives the result whether deployment worked or not, and only a failure it returns
    // is logged. Unlike in `commit_block`, a failed deployment here does not panic.
    if (auto outcome = deploy.then(std::move(result)); !outcome) {
      dispatcher_log().error("Deploying artifact {} failed: {}", deploy.artifact.debug_string(), outcome.error().message());
    }
  }
}

// The runtimes are shown the patch itself, so they see the state after the block although the
// caller still has to merge it.
mdb::Patch Dispatcher::commit_block_and_notify_runtimes(mdb::Fork fork) {
  auto patch = commit_block(std::move(fork));
  notify_runtimes_about_commit(patch);
  return patch;
}

// ---- Data migrations -----------------------------------------------------

std::expected<MigrationKind, ExecutionError> Dispatcher::initiate_migration(mdb::Fork& fork,
                                                                            const ArtifactId& new_artifact,
                                                                            std::string_view service_name) {
  // The checks read through a read-only view, so a request refused here or for lack of a script
  // leaves the fork unchanged.
  auto state = Schema<mdb::ReadonlyFork>(fork.readonly()).check_migration_initiation(new_artifact, service_name);
  if (!state) return std::unexpected(std::move(state.error()));
  auto script = get_migration_script(new_artifact, state->effective_data_version());
  if (!script) return std::unexpected(std::move(script.error()));
  Schema<mdb::Fork*> schema(&fork);
  if (*script) {
    // The script runs from the block's commit, which asks for it again.
    InstanceMigration migration{new_artifact, (*script)->end_version(), std::nullopt};
    script->reset();
    if (!schema.add_pending_status(std::move(*state), InstanceStatus::migrating(std::move(migration)),
                                   MigrationStep::Start)) {
      panic("BUG: Cannot add pending service status during migration initialization");
    }
    return MigrationKind::Scripted;
  }
  dispatcher_log().info("Reassigning artifact for service {} to `{}`. NB: This operation may be rolled back if the fork with it "
             "is discarded, but this probability is reasonably low in most cases.",
             state->spec.to_string(), new_artifact.to_string());
  // No script means the data can stay as it is, so the service is moved to the new artifact
  // without a migration step.
  schema.fast_forward_migration(std::move(*state), new_artifact);
  return MigrationKind::FastForward;
}

// There are three outcomes: an error, a script to run, or an empty optional when the data needs no
// change. `initiate_migration` accepts the last one as a fast-forward, while
// `start_migration_script` panics on it.
std::expected<std::optional<MigrationScript>, ExecutionError> Dispatcher::get_migration_script(
    const ArtifactId& new_artifact, const Version& data_version) const {
  const Runtime* runtime = runtime_by_id(new_artifact.runtime_id);
  if (!runtime) {
    return std::unexpected(with_description(
        CoreError::IncorrectRuntime,
        fmt::format("Cannot extract a migration script from artifact `{}` which corresponds to unknown runtime with "
                    "ID {}",
                    new_artifact.to_string(), new_artifact.runtime_id)));
  }
  auto script = runtime->migrate(new_artifact, data_version);
  // The runtime's own error is replaced by `NoMigration`, keeping only its message.
  if (!script) return std::unexpected(with_description(CoreError::NoMigration, script.error().message()));
  return std::move(*script);
}

// Asks the runtime for the script again and starts it in the background. A migration only gets
// this far after a script was found, so a runtime must keep giving one for the same artifact and
// data version, also after a restart.
void Dispatcher::start_migration_script(const ArtifactId& new_artifact, const InstanceSpec& instance_spec,
                                        const Version& data_version) {
  auto script = get_migration_script(new_artifact, data_version);
  if (!script) {
    panic(fmt::format("BUG: Cannot obtain migration script for migrating {} to new artifact {}, {}",
                      instance_spec.debug_string(), new_artifact.debug_string(), script.error().message()));
  }
  if (!*script) {
    panic(fmt::format("BUG: Runtime returned no script for migrating {} to new artifact {}, although it earlier "
                      "returned a script for the same migration",
                      instance_spec.debug_string(), new_artifact.debug_string()));
  }
  migrations_.start(std::move(**script), instance_spec, data_version);
}

// Makes sure that the local outcome of each migration committed in the block equals the agreed
// hash, waiting for the script if necessary. Any difference panics, because continuing would leave
// this node with other data than was agreed.
void Dispatcher::block_on_migrations(mdb::Fork& fork, const ModifiedInstances& modified) {
  Schema<mdb::Fork*> schema(&fork);
  for (const auto& [state, step] : modified) {
    if (step != MigrationStep::Commit) continue;
    const auto& migration = state.status ? state.status->migration : std::nullopt;
    if (!migration || !migration->completed_hash) panic("BUG: No migration hash saved for committed migration");
    const auto& name = state.spec.name;
    const auto& committed = *migration->completed_hash;
    auto stored = schema.local_migration_result(name);
    // `take` removes the thread from `migrations_`, so `store_finished_migrations` will not meet
    // it again. Its result is preferred; the stored one serves when the script finished in an
    // earlier block or before a restart.
    auto thread = migrations_.take(name);
    MigrationStatus status;
    if (thread) {
      dispatcher_log().info("Blocking on migration script for service `{}`", name);
      status = std::move(*thread).join();
    } else if (stored) {
      status = std::move(*stored);
    } else {
      panic(fmt::format("BUG: migration is marked as completed for service `{}`, but its result is missing from the "
                        "database",
                        name));
    }
    if (!status.result) {
      panic(fmt::format("Migration for service `{}` is committed with migration hash {}, but locally it has finished "
                        "with an error: {}. You can remove local migration result with CLI maintenance command "
                        "`restart-migration`.",
                        name, tarvel_crypto::debug_string(committed), status.result.error()));
    }
    if (*status.result != committed) {
      panic(fmt::format("Migration for service `{}` is committed with migration hash {}, but locally it has finished "
                        "with another hash {}. You can remove local migration result with CLI maintenance command "
                        "`restart-migration`.",
                        name, tarvel_crypto::debug_string(committed), tarvel_crypto::debug_string(*status.result)));
    }
    // Stores the result of a script joined just now; for one read from the database this writes
    // the same value back.
    schema.add_local_migration_result(name, status);
  }
}

void Dispatcher::rollback_migrations(mdb::Fork& fork, const ModifiedInstances& modified) {
  for (const auto& [state, step] : modified) {
    // A migration whose script has already been collected has no thread left; `take` then returns
    // nothing to drop, and the namespace is still rolled back.
    if (step != MigrationStep::Rollback) continue;
    dispatcher_log().info("Rolling back migration for service {}", state.spec.to_string());
    // Dropping the thread sets its abort flag first: once the drop returns,
    // the worker has merged already or never will, so the rollback below
    // sees everything it has to discard.
    migrations_.take(state.spec.name).reset();
    mdb::rollback_migration(fork, state.spec.name);
  }
}

// Saves the outcome, success or error, of scripts that ended since the last block. A stored result
// keeps `restore_state` from running the script again and lets `block_on_migrations` check a later
// commit without a thread.
void Dispatcher::store_finished_migrations(mdb::Fork& fork) {
  Schema<mdb::Fork*> schema(&fork);
  for (auto& [name, thread] : migrations_.take_finished()) {
    schema.add_local_migration_result(name, std::move(thread).join());
  }
}

// Requests freezing of a service after checking that its runtime supports it. The state is read
// from the fork and not from `services_`, so changes made earlier in the block count.
CallResult Dispatcher::initiate_freezing_service(mdb::Fork& fork, InstanceId id) {
  auto state = Schema<mdb::ReadonlyFork>(fork.readonly()).get_instance(id);
  if (!state) {
    return std::unexpected(
        with_description(CoreError::IncorrectInstanceId, fmt::format("Cannot freeze unknown service {}", id)));
  }
  const std::uint32_t runtime_id = state->spec.artifact.runtime_id;
  const Runtime* runtime = runtime_by_id(runtime_id);
  if (!runtime) {
    // An unknown service is the caller's mistake and returns an error, but a recorded instance
    // without a runtime breaks an invariant.
    panic(fmt::format("BUG: runtime absent for an artifact `{}` associated with service `{}`",
                      state->spec.artifact.to_string(), state->spec.as_descriptor().to_string()));
  }
  if (!runtime->is_supported(RuntimeCapability::FreezingServices)) {
    return std::unexpected(with_description(CommonError::TransitionNotSupported,
                                            runtime_name(runtime_id) + " does not support freezing services"));
  }
  // This only records the transition in the fork; the runtime learns of it when the block is
  // committed.
  return Schema<mdb::Fork*>(&fork).initiate_simple_service_transition(id, InstanceStatus::frozen());
}

}  // namespace tarvel
