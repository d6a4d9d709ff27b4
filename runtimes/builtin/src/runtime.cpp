/*
 * Takes services through their life in the runtime: artifacts are marked as deployed, instances
 * are created from factories, and calls and block hooks are passed on to the running ones.
 * `initiate_adding_service` and `initiate_resuming_service` run a service's own code, but only
 * `update_service_status` changes the set of running instances. That set is held in a map by id
 * and a second map from name to id, which are updated together. A change also raises a flag, and
 * `push_api_changes` uses it to republish the HTTP endpoints after a commit or on resume.
 * `initialize` has to come before wiring an API or running the after-commit hooks, as both need
 * the blockchain handle.
 */
#include "tarvel_builtin/runtime.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "log.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel_base/panic.h"
#include "tarvel_builtin/after_commit.h"
#include "tarvel_builtin/api.h"
#include "tarvel_builtin/proto_sources.h"

namespace tarvel_builtin {
namespace {

using tarvel::CallResult;

[[noreturn]] void not_initialized() { tarvel::panic("BUG: Service runtime method called before it was initialized"); }

// Sends `message` and waits, on this thread, until the channel takes it or
// its receiver is gone (the result is ignored either way).
void send_and_wait(const tarvel_api::EndpointSender& sender, tarvel_api::UpdateEndpoints message) {
  // A private loop drives just this one coroutine. `run` returns when the coroutine has finished,
  // which is why capturing `sender` by reference is valid here.
  boost::asio::io_context loop;
  boost::asio::co_spawn(
      loop,
      [&sender, message = std::move(message)]() mutable -> boost::asio::awaitable<void> {
        co_await sender.send(std::move(message));
      },
      boost::asio::detached);
  loop.run();
}

}  // namespace

std::string_view to_string(ServiceRuntimeError error) {
  switch (error) {
    case ServiceRuntimeError::NonEmptySpecification:
      return "Cannot deploy artifact because it has non-empty specification.";
    case ServiceRuntimeError::ArtifactNotAvailable:
      return "Unable to deploy artifact with the specified identifier, it is not listed among available artifacts.";
  }
  // Reached only by a value outside the enumeration, as both enumerators return above.
  return "";
}

std::string_view debug_string(ServiceRuntimeError error) {
  switch (error) {
    case ServiceRuntimeError::NonEmptySpecification:
      return "NonEmptySpecification";
    case ServiceRuntimeError::ArtifactNotAvailable:
      return "ArtifactNotAvailable";
  }
  return "";
}

// `{:?}` prints the name quoted and escaped, and an instance without a service object shows
// "None".
std::string Instance::debug_string() const {
  return fmt::format("Instance {{ id: {}, name: {:?}, service: {}, artifact_id: {} }}", id, name,
                     service ? service->debug_string() : "None", artifact_id.debug_string());
}

// Callable only on an rvalue, because the factories are moved out and the builder is left without
// them.
std::unique_ptr<ServiceRuntime> ServiceRuntimeBuilder::build(std::optional<tarvel_api::EndpointSender> api_notifier) && {
  return std::make_unique<ServiceRuntime>(std::move(factories_), std::move(api_notifier));
}

ServiceRuntime::ServiceRuntime(Factories available_artifacts, std::optional<tarvel_api::EndpointSender> api_notifier)
    : api_notifier_(std::move(api_notifier)), available_artifacts_(std::move(available_artifacts)) {}

ServiceRuntime::~ServiceRuntime() = default;

void ServiceRuntime::initialize(tarvel::Blockchain& blockchain) { blockchain_ = blockchain; }

bool ServiceRuntime::is_supported(tarvel::RuntimeCapability) const { return true; }

// Publishes the endpoints of services already restored through `update_service_status`, without
// waiting for the next commit. Does nothing if the change flag is down.
void ServiceRuntime::on_resume() { push_api_changes(); }

// The receiver already holds its result on return, so deployment is synchronous. A non-empty
// specification or an unknown artifact is reported as an error, but a second deployment of the
// same artifact panics, since the core must not ask for it.
tarvel::Receiver ServiceRuntime::deploy_artifact(tarvel::ArtifactId artifact, std::vector<std::uint8_t> deploy_spec) {
  if (!deploy_spec.empty()) {
    return tarvel::Receiver::with_result(
        std::unexpected(tarvel::to_execution_error(ServiceRuntimeError::NonEmptySpecification)));
  }
  if (deployed_artifacts_.contains(artifact)) {
    tarvel::panic(fmt::format("BUG: Core requested deploy of already deployed artifact {}", artifact.debug_string()));
  }
  if (!available_artifacts_.contains(artifact)) {
    // Lists the ids separated by ", " for the error text; an empty list becomes "None".
    std::string available;
    for (const auto& [id, factory] : available_artifacts_) {
      if (!available.empty()) available += ", ";
      available += id.to_string();
    }
    if (available.empty()) available = "None";
    return tarvel::Receiver::with_result(std::unexpected(tarvel::with_description(
        ServiceRuntimeError::ArtifactNotAvailable,
        fmt::format("Runtime failed to deploy artifact with id {}, it is not listed among available artifacts. "
                    "Available artifacts: {}",
                    artifact.to_string(), available))));
  }
  runtime_log().trace("Deployed artifact: {}", artifact.to_string());
  deployed_artifacts_.insert(std::move(artifact));
  return tarvel::Receiver::with_result({});
}

bool ServiceRuntime::is_artifact_deployed(const tarvel::ArtifactId& artifact) const {
  return deployed_artifacts_.contains(artifact);
}

// Removes only the deployed mark. The factory stays among the available artifacts, so the same
// artifact can be deployed again later.
void ServiceRuntime::unload_artifact(const tarvel::ArtifactId& artifact) { deployed_artifacts_.erase(artifact); }

// Builds an instance without recording it: the method is const and leaves the maps of running
// services alone. The caller decides whether the instance is kept or dropped.
std::expected<Instance, std::string> ServiceRuntime::new_service(const tarvel::ArtifactId& artifact,
                                                                 const tarvel::InstanceDescriptor& instance) const {
  const auto factory = available_artifacts_.find(artifact);
  if (factory == available_artifacts_.end()) {
    return std::unexpected(fmt::format("BUG: Core requested service instance start ({}) of not deployed artifact {}",
                                       instance.name, artifact.to_string()));
  }
  return Instance{instance.id, instance.name, factory->second->create_instance(), artifact};
}

// Has three successful or fatal outcomes besides a failed creation. A service that is not running,
// or whose artifact the requested one upgrades, gets a new instance; a service already running the
// same artifact gives an empty optional, meaning "use the running one"; any other pairing panics.
std::expected<std::optional<Instance>, std::string> ServiceRuntime::new_service_if_needed(
    const tarvel::ArtifactId& artifact, const tarvel::InstanceDescriptor& instance) const {
  const auto started = started_services_.find(instance.id);
  if (started == started_services_.end() || artifact.is_upgrade_of(started->second.artifact_id)) {
    auto made = new_service(artifact, instance);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::optional<Instance>(std::move(*made));
  }
  if (started->second.artifact_id == artifact) return std::optional<Instance>();
  tarvel::panic(fmt::format(
      "BUG: Requested artifact {} does not match the artifact {} of the running service {}; either the core's "
      "service lifecycle workflow or the version of the service runtime is wrong",
      artifact.to_string(), started->second.artifact_id.to_string(), instance.to_string()));
}

// The instance made here is temporary and is destroyed on return. Only what `initialize` does
// through the context can outlast it; the instance that serves later calls is created separately
// in `update_service_status`, so a service must not rely on members set during `initialize`.
CallResult ServiceRuntime::initiate_adding_service(tarvel::ExecutionContext& context, const tarvel::ArtifactId& artifact,
                                                   std::vector<std::uint8_t> parameters) const {
  auto instance = new_service(artifact, context.instance());
  if (!instance) tarvel::panic(instance.error());
  return tarvel::guarded_call([&] { return instance->service->initialize(context, std::move(parameters)); });
}

CallResult ServiceRuntime::initiate_resuming_service(tarvel::ExecutionContext& context,
                                                     const tarvel::ArtifactId& artifact,
                                                     std::vector<std::uint8_t> parameters) const {
  auto fresh = new_service_if_needed(artifact, context.instance());
  if (!fresh) tarvel::panic(fresh.error());
  // `at` cannot miss: an empty optional is returned only when this id was found among the running
  // services. A new instance is owned by `fresh`, which has to stay alive until the guarded call
  // below is over.
  Service& service = *fresh ? *(*fresh)->service : *started_services_.at(context.instance().id).service;
  return tarvel::guarded_call([&] { return service.resume(context, std::move(parameters)); });
}

// Brings the running set in line with a recorded state. Repeating the same state changes nothing
// and does not raise the flag, so it causes no needless republishing of endpoints.
void ServiceRuntime::update_service_status(const tarvel_merkledb::Snapshot&, const tarvel::InstanceState& state) {
  if (!state.status) {
    tarvel::panic(fmt::format("BUG: Removing the status of service {} is not supported by the service runtime",
                              state.spec.as_descriptor().to_string()));
  }
  bool changed = false;
  const auto artifact = state.associated_artifact();
  // A service runs here as long as its status gives read access and it has an associated artifact;
  // in every other case it is dropped.
  if (state.status->provides_read_access() && artifact) {
    auto fresh = new_service_if_needed(*artifact, state.spec.as_descriptor());
    if (!fresh) {
      tarvel::panic(
          "BUG: Attempt to create a new service instance failed; within `instantiate_adding_service` we were able to "
          "create a new instance, but now we are not.");
    }
    // After an upgrade, `insert_or_assign` replaces the old instance under the same id, destroying
    // it. References obtained earlier from `started_or_stop` then no longer point to the old
    // service.
    if (*fresh) {
      started_services_by_name_.insert_or_assign(state.spec.name, state.spec.id);
      started_services_.insert_or_assign(state.spec.id, std::move(**fresh));
      changed = true;
    }
  } else {
    // Checked before the erase, so stopping a service that was not running does not count as a
    // change.
    changed = started_services_.contains(state.spec.id);
    started_services_by_name_.erase(state.spec.name);
    started_services_.erase(state.spec.id);
  }
  // The flag is only raised here and never lowered, so that a later update without effect cannot
  // hide an earlier change. `push_api_changes` lowers it.
  if (changed) changed_services_since_last_block_ = true;
}

// Hands out at most one script per call: if the factory returns two, only the first is passed on.
// An empty optional means the factory has no script for data of this version.
std::expected<std::optional<tarvel::MigrationScript>, tarvel::InitMigrationError> ServiceRuntime::migrate(
    const tarvel::ArtifactId& new_artifact, const tarvel::Version& data_version) const {
  const auto factory = available_artifacts_.find(new_artifact);
  if (factory == available_artifacts_.end()) {
    tarvel::panic(fmt::format("BUG: `migrate` call to a non-existing artifact {}", new_artifact.debug_string()));
  }
  auto scripts = factory->second->migration_scripts(data_version);
  if (!scripts) return std::unexpected(std::move(scripts.error()));
  if (scripts->empty()) return std::optional<tarvel::MigrationScript>();
  return std::optional<tarvel::MigrationScript>(std::move(scripts->front()));
}

// Returns a reference into the map of running services, valid until that entry is replaced or
// erased. An unknown id is a broken contract with the core, so it panics rather than returning an
// error.
const Instance& ServiceRuntime::started_or_stop(const tarvel::ExecutionContext& context,
                                                std::string_view message) const {
  const auto it = started_services_.find(context.instance().id);
  if (it == started_services_.end()) tarvel::panic(message);
  return it->second;
}

CallResult ServiceRuntime::execute(tarvel::ExecutionContext& context, std::uint32_t method_id,
                                   tarvel_crypto::ByteSpan arguments) const {
  const auto& instance = started_or_stop(context, "BUG: an attempt to execute transaction of unknown service.");
  return tarvel::guarded_call([&] { return instance.service->call(context, method_id, arguments); });
}

CallResult ServiceRuntime::before_transactions(tarvel::ExecutionContext& context) const {
  const auto& instance = started_or_stop(context, "`before_transactions` called with non-existing `instance_id`");
  return tarvel::guarded_call([&] { return instance.service->before_transactions(context); });
}

CallResult ServiceRuntime::after_transactions(tarvel::ExecutionContext& context) const {
  const auto& instance = started_or_stop(context, "`after_transactions` called with non-existing `instance_id`");
  return tarvel::guarded_call([&] { return instance.service->after_transactions(context); });
}

// Rebuilds the complete endpoint list from every running service, not just the changed ones. One
// changed service therefore makes all running services go through `wire_api` again.
void ServiceRuntime::push_api_changes() {
  if (!changed_services_since_last_block_) return;
  std::vector<std::pair<std::string, tarvel_api::ApiBuilder>> endpoints;
  // The extra slot is for the runtime's own endpoints, added last: three running services give
  // four entries.
  endpoints.reserve(started_services_.size() + 1);
  for (const auto& [id, instance] : started_services_) {
    if (!blockchain_) not_initialized();
    ServiceApiBuilder builder(*blockchain_, instance.descriptor(), instance.artifact_id);
    instance.service->wire_api(builder);
    // Read after `wire_api`, because that is where a service may set its root path. Without one, a
    // service named "toy" is served under "services/toy". The next line then consumes the builder.
    std::string prefix = builder.root_path().value_or("services/" + instance.name);
    endpoints.emplace_back(std::move(prefix), std::move(builder).into_api_builder());
  }
  endpoints.emplace_back(std::string(RUNTIME_API_PREFIX),
                         proto_sources_api(std::make_shared<const ProtoSources>(
                             ProtoSources::from_artifacts(available_artifacts_))));
  // Without a notifier the list is still built, so services see the same `wire_api` calls, but it
  // is discarded. With one, this thread blocks until the send is finished.
  if (api_notifier_) send_and_wait(*api_notifier_, tarvel_api::UpdateEndpoints{std::move(endpoints)});
  // Lowered only at the end: if wiring throws, the flag stays up and the change is still pending.
  changed_services_since_last_block_ = false;
}

// Publishes endpoint changes first, then runs the hooks of all running services. The hooks
// therefore run after the new endpoints have been handed over.
void ServiceRuntime::after_commit(const tarvel_merkledb::Snapshot& snapshot, tarvel::Mailbox& mailbox) {
  push_api_changes();
  const tarvel::SnapshotSchema core(&snapshot);
  // At height 0 the endpoints have been pushed, but no service hook runs.
  if (core.height() == tarvel::Height{0}) return;
  if (!blockchain_) not_initialized();
  // The key pair and the validator id are fetched once, so every hook of this commit is given the
  // same identity.
  const auto& keys = blockchain_->shared_service_keypair();
  const auto validator_id = core.validator_id(keys->public_key());
  // Hooks are not guarded: an exception here stops the node.
  for (const auto& [id, instance] : started_services_) {
    AfterCommitContext context(mailbox, snapshot, instance.descriptor(), keys, blockchain_->sender(), validator_id);
    instance.service->after_commit(context);
  }
}

// Builds each collection as comma-separated text first. In the final format string, `{{{}}}`
// prints a literal pair of braces around the value, for example `deployed_artifacts: {}` when
// there are none.
std::string ServiceRuntime::debug_string() const {
  std::string available, deployed, started, by_name;
  for (const auto& [id, factory] : available_artifacts_) {
    available += (available.empty() ? "" : ", ") + id.debug_string() + ": " + factory->debug_string();
  }
  for (const auto& id : deployed_artifacts_) deployed += (deployed.empty() ? "" : ", ") + id.debug_string();
  for (const auto& [id, instance] : started_services_) {
    started += (started.empty() ? "" : ", ") + std::to_string(id) + ": " + instance.debug_string();
  }
  for (const auto& [name, id] : started_services_by_name_) {
    by_name += fmt::format("{}{:?}: {}", by_name.empty() ? "" : ", ", name, id);
  }
  return fmt::format(
      "ServiceRuntime {{ blockchain: {}, api_notifier: {}, available_artifacts: {{{}}}, deployed_artifacts: {{{}}}, "
      "started_services: {{{}}}, started_services_by_name: {{{}}}, changed_services_since_last_block: {} }}",
      blockchain_ ? "Some(" + blockchain_->debug_string() + ")" : "None",
      api_notifier_ ? "Some(EndpointSender)" : "None", available, deployed, started, by_name,
      changed_services_since_last_block_);
}

}  // namespace tarvel_builtin
