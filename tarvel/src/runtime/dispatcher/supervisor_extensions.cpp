/*
 * Gives the supervisor service its privileged operations on artifacts, services and migrations,
 * all working on the fork of the current call. Access starts at
 * ExecutionContext::supervisor_extensions, which admits the supervisor's own instance and nothing
 * else. Many operations just record the wanted change through Schema, while adding and resuming a
 * service also call into the runtime at once. When such a runtime routine fails, routine_failed
 * marks the whole call tree for rollback; a refusal by a schema check is returned to the caller as
 * it is.
 */
#include "tarvel/runtime/dispatcher/supervisor_extensions.h"

#include <fmt/format.h>

#include "tarvel_base/panic.h"
#include "log.h"
#include "tarvel/runtime/dispatcher/dispatcher.h"
#include "tarvel_merkledb/migration.h"

namespace tarvel {
namespace {

namespace mdb = tarvel_merkledb;

// A failed lifecycle routine of a service: the call tree fails, and the
// error names the runtime and the routine.
CallResult routine_failed(ExecutionContext& context, ExecutionError error, std::uint32_t runtime_id, InstanceId id,
                          CallType call_type) {
  // An error that already has a runtime id or a call site from a deeper call keeps them; the site
  // given here then joins the backtrace.
  context.set_should_rollback();
  error.set_runtime_id(runtime_id);
  error.set_call_site(CallSite::create(id, std::move(call_type)));
  return std::unexpected(std::move(error));
}

}  // namespace

// Panics instead of returning an error, both for a foreign instance and, through check_access,
// when a call in this tree has already failed. The reborrowed context keeps the supervisor as its
// instance, so services reached through it see the supervisor as their caller.
SupervisorExtensions ExecutionContext::supervisor_extensions() {
  if (instance_.id != SUPERVISOR_INSTANCE_ID) panic("`supervisor_extensions` called within a non-supervisor service");
  check_access();
  return SupervisorExtensions(reborrow(instance_));
}

void SupervisorExtensions::start_artifact_registration(const ArtifactId& artifact,
                                                       std::vector<std::uint8_t> deploy_spec) {
  // This method has no result to carry a refusal, so an artifact the schema rejects ends in a
  // panic. Callers have to rule out such artifacts beforehand.
  auto recorded = Schema<mdb::Fork*>(&fork()).add_pending_artifact(artifact, std::move(deploy_spec));
  if (!recorded) panic("BUG: Can't commit the artifact, error: " + recorded.error().message());
}

CallResult SupervisorExtensions::unload_artifact(const ArtifactId& artifact) {
  return Schema<mdb::Fork*>(&fork()).unload_artifact(artifact);
}

CallResult SupervisorExtensions::initiate_adding_service(const InstanceSpec& spec,
                                                         std::vector<std::uint8_t> constructor) {
  // One level deeper than the supervisor and with the supervisor as caller. It stays on the
  // supervisor's instance for now and is also the context through which a constructor failure is
  // reported.
  auto child = context_.child_context("", context_.instance());
  const std::uint32_t runtime_id = spec.artifact.runtime_id;
  Runtime* runtime = dispatcher().runtime_by_id(runtime_id);
  // Nothing has been written at this point, so a plain error is enough and the rollback flag stays
  // as it was.
  if (!runtime) return std::unexpected(to_execution_error(CoreError::IncorrectRuntime));
  // The tests come before the constructor, so a refused service never
  // writes under its name.
  if (auto checked = Schema<mdb::ReadonlyFork>(fork().readonly()).check_adding_service(spec); !checked) {
    return checked;
  }
  // Swaps in the new service's descriptor while depth, caller and rollback flag stay those of the
  // child, so the constructor's data lands under the new service's name.
  auto context = child.reborrow(spec.as_descriptor());
  if (auto added = runtime->initiate_adding_service(context, spec.artifact, std::move(constructor)); !added) {
    return routine_failed(child, std::move(added.error()), runtime_id, spec.id, CallType::constructor());
  }
  Schema<mdb::Fork*>(&fork()).add_service(spec);
  return {};
}

CallResult SupervisorExtensions::initiate_stopping_service(InstanceId id) {
  // Records the transition in the schema alone; the runtime is not called here.
  return Schema<mdb::Fork*>(&fork()).initiate_simple_service_transition(id, InstanceStatus::stopped());
}

CallResult SupervisorExtensions::initiate_freezing_service(InstanceId id) {
  return dispatcher().initiate_freezing_service(fork(), id);
}

CallResult SupervisorExtensions::initiate_resuming_service(InstanceId id, std::vector<std::uint8_t> parameters) {
  const auto state = Schema<mdb::ReadonlyFork>(fork().readonly()).get_instance(id);
  if (!state) return std::unexpected(to_execution_error(CoreError::IncorrectInstanceId));
  const auto& spec = state->spec;
  // A separate data version on the state means the data does not fit the associated artifact, so
  // the request is refused before anything is written.
  if (state->data_version) {
    return std::unexpected(with_description(
        CoreError::CannotResumeService,
        fmt::format("Cannot resume service `{}` because its data version ({}) does not match the associated artifact "
                    "`{}`. To solve, associate the service with the newer artifact revision, for example, via "
                    "fast-forward migration.",
                    spec.as_descriptor().to_string(), state->data_version->to_string(), spec.artifact.to_string())));
  }
  if (auto resumed = Schema<mdb::Fork*>(&fork()).initiate_resuming_service(id); !resumed) return resumed;
  const std::uint32_t runtime_id = spec.artifact.runtime_id;
  Runtime* runtime = dispatcher().runtime_by_id(runtime_id);
  if (!runtime) return std::unexpected(to_execution_error(CoreError::IncorrectRuntime));
  auto child = context_.child_context("", spec.as_descriptor());
  if (auto done = runtime->initiate_resuming_service(child, spec.artifact, std::move(parameters)); !done) {
    // The new status is already in the fork here, so the failure has to flag the call tree for
    // rollback and not merely return an error.
    return routine_failed(child, std::move(done.error()), runtime_id, id, CallType::resume());
  }
  return {};
}

CoreSchema<mdb::Fork*> SupervisorExtensions::writeable_core_schema() const { return CoreSchema<mdb::Fork*>(&fork()); }

std::expected<MigrationKind, ExecutionError> SupervisorExtensions::initiate_migration(const ArtifactId& new_artifact,
                                                                                      std::string_view service_name) {
  return dispatcher().initiate_migration(fork(), new_artifact, service_name);
}

CallResult SupervisorExtensions::rollback_migration(std::string_view service_name) {
  return Schema<mdb::Fork*>(&fork()).add_migration_rollback(service_name);
}

CallResult SupervisorExtensions::commit_migration(std::string_view service_name,
                                                  const tarvel_crypto::Hash& migration_hash) {
  dispatcher_log().info("Committing migration for service `{}` (migration hash = {}). NB: This operation may be rolled back if "
             "the fork with it is discarded, but this probability is reasonably low in most cases.",
             service_name, tarvel_crypto::debug_string(migration_hash));
  // Records the resolution together with the expected hash; the migrated data itself is not moved
  // into place by this call, which is the work of flush_migration.
  return Schema<mdb::Fork*>(&fork()).resolve_ongoing_migration(service_name,
                                                                MigrationResolution::commit(migration_hash));
}

CallResult SupervisorExtensions::flush_migration(std::string_view service_name) {
  dispatcher_log().info("Flushing migration for service `{}`. NB: This operation may be rolled back if the fork with it is "
             "discarded, but this probability is reasonably low in most cases.",
             service_name);
  // The schema has to accept the completion first. A refusal returns before the flush touches the
  // service's data.
  if (auto completed = Schema<mdb::Fork*>(&fork()).complete_migration(service_name); !completed) return completed;
  mdb::flush_migration(fork(), service_name);
  return {};
}

bool SupervisorExtensions::check_feature(std::uint32_t runtime_id, RuntimeCapability capability) const {
  const Runtime* runtime = dispatcher().runtime_by_id(runtime_id);
  // An unknown runtime id is treated as a programming error, so a false result can only be the
  // runtime's own answer about the capability.
  if (!runtime) panic(fmt::format("Runtime with ID {} does not exist", runtime_id));
  return runtime->is_supported(capability);
}

}  // namespace tarvel
