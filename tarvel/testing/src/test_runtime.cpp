/*
 * Implements a runtime whose answers come from a `State` that the test holds too and may change
 * between calls. Lifecycle, deployment, migration and commit calls write their journal entry first
 * and then consult the state for a callback; method calls and the hooks around transactions leave
 * no entry. Service behaviours run inside `guarded_call`, while the deploy, status, migrate and
 * after-commit callbacks are invoked directly, so an exception from one of those reaches the
 * caller.
 */
#include "tarvel_core_testing/test_runtime.h"

#include <fmt/format.h>

#include "tarvel_merkledb/error.h"

namespace tarvel_core_testing {
namespace {

using tarvel::CallResult;

CallResult no_service(tarvel::InstanceId id) {
  return std::unexpected(
      tarvel::ExecutionError(tarvel::ErrorKind::unexpected(), fmt::format("No service {} in the test runtime", id)));
}

}  // namespace

void Journal::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// Returns a copy made under the lock, so a test can walk through it while other threads go on
// recording.
std::vector<std::string> Journal::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void Journal::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::pair<tarvel::RuntimeInstance, std::shared_ptr<TestRuntime::State>> TestRuntime::create(
    std::uint32_t id, std::shared_ptr<Journal> journal) {
  auto state = std::make_shared<State>();
  state->label = std::to_string(id);
  state->journal = std::move(journal);
  // The runtime and the caller share one state, so behaviours set after this call still take
  // effect.
  return {tarvel::RuntimeInstance(id, std::make_unique<TestRuntime>(state)), state};
}

void TestRuntime::record(std::string event) const { state_->journal->record(state_->label + ": " + event); }

// The pointer leads into the map. Adding other instances leaves it valid, but erasing this entry
// does not.
const TestService* TestRuntime::service(tarvel::InstanceId id) const {
  const auto it = state_->services.find(id);
  return it == state_->services.end() ? nullptr : &it->second;
}

void TestRuntime::initialize(tarvel::Blockchain&) { record("initialize"); }

bool TestRuntime::is_supported(tarvel::RuntimeCapability capability) const {
  // Only freezing depends on the state; any other capability is reported as supported.
  return capability != tarvel::RuntimeCapability::FreezingServices || state_->supports_freezing;
}

void TestRuntime::on_resume() { record("on_resume"); }

tarvel::Receiver TestRuntime::deploy_artifact(tarvel::ArtifactId artifact, std::vector<std::uint8_t> deploy_spec) {
  // Recorded before the answer is known, so a refused deployment is journalled as well.
  record("deploy " + artifact.to_string());
  tarvel::DeployResult result = state_->deploy ? state_->deploy(artifact, deploy_spec) : tarvel::DeployResult{};
  // Must run before the result is moved into the receiver. The key is the artifact's text form,
  // which the lookup and the unloading also use.
  if (result) state_->deployed.insert(artifact.to_string());
  return tarvel::Receiver::with_result(std::move(result));
}

bool TestRuntime::is_artifact_deployed(const tarvel::ArtifactId& artifact) const {
  return state_->deployed.contains(artifact.to_string());
}

void TestRuntime::unload_artifact(const tarvel::ArtifactId& artifact) {
  record("unload " + artifact.to_string());
  // Erasing an absent key does nothing, so unloading an artifact that was not deployed only leaves
  // a journal entry.
  state_->deployed.erase(artifact.to_string());
}

// The member pointer picks the constructor or the resume behaviour, so both requests share one
// path.
CallResult TestRuntime::lifecycle_call(std::string_view event, TestService::CallWithArguments TestService::*part,
                                       tarvel::ExecutionContext& context,
                                       const std::vector<std::uint8_t>& parameters) const {
  record(std::string(event) + " " + context.instance().to_string());
  const TestService* found = service(context.instance().id);
  // An empty `std::function` throws when called, so an unset part must return success before the
  // call.
  if (!found || !(found->*part)) return {};
  return tarvel::guarded_call([&] { return (found->*part)(context, parameters); });
}

CallResult TestRuntime::initiate_adding_service(tarvel::ExecutionContext& context, const tarvel::ArtifactId&,
                                                std::vector<std::uint8_t> parameters) const {
  return lifecycle_call("add", &TestService::constructor, context, parameters);
}

CallResult TestRuntime::initiate_resuming_service(tarvel::ExecutionContext& context, const tarvel::ArtifactId&,
                                                  std::vector<std::uint8_t> parameters) const {
  return lifecycle_call("resume", &TestService::resume, context, parameters);
}

void TestRuntime::update_service_status(const tarvel_merkledb::Snapshot& snapshot, const tarvel::InstanceState& state) {
  // Instance 5 named b turning active gives "status 5:b active"; a state without a status ends in
  // "none".
  record(fmt::format("status {} {}", state.spec.as_descriptor().to_string(), tarvel::status_text(state.status)));
  if (state_->on_status) state_->on_status(snapshot, state);
}

std::expected<std::optional<tarvel::MigrationScript>, tarvel::InitMigrationError> TestRuntime::migrate(
    const tarvel::ArtifactId& new_artifact, const tarvel::Version& data_version) const {
  record("migrate " + new_artifact.to_string() + " " + data_version.to_string());
  if (state_->migrate) return state_->migrate(new_artifact, data_version);
  return std::unexpected(tarvel::InitMigrationError{tarvel::InitMigrationError::Unsupported{}});
}

CallResult TestRuntime::execute(tarvel::ExecutionContext& context, std::uint32_t method_id,
                                tarvel_crypto::ByteSpan arguments) const {
  const TestService* found = service(context.instance().id);
  // Unlike the transaction hooks, a method call needs a service. A missing service and a missing
  // method give different errors, so a test can tell them apart.
  if (!found) return no_service(context.instance().id);
  const auto method = found->methods.find(method_id);
  if (method == found->methods.end()) {
    return std::unexpected(tarvel::to_execution_error(tarvel::CommonError::MethodAbsent));
  }
  return tarvel::guarded_call([&] { return method->second(context, arguments); });
}

CallResult TestRuntime::before_transactions(tarvel::ExecutionContext& context) const {
  const TestService* found = service(context.instance().id);
  // A missing service and an unset hook are treated alike, as success.
  if (!found || !found->before_transactions) return {};
  return tarvel::guarded_call([&] { return found->before_transactions(context); });
}

CallResult TestRuntime::after_transactions(tarvel::ExecutionContext& context) const {
  const TestService* found = service(context.instance().id);
  if (!found || !found->after_transactions) return {};
  return tarvel::guarded_call([&] { return found->after_transactions(context); });
}

void TestRuntime::after_commit(const tarvel_merkledb::Snapshot& snapshot, tarvel::Mailbox& mailbox) {
  record("after_commit");
  if (state_->on_after_commit) state_->on_after_commit(snapshot, mailbox);
}

std::string TestRuntime::debug_string() const { return "TestRuntime(" + state_->label + ")"; }

}  // namespace tarvel_core_testing
