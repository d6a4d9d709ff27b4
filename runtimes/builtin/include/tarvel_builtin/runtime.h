#pragma once
// The runtime (id 0) of the services compiled into the node.
//
// It knows the artifacts it can run (one factory each, fixed when it is
// built), which of them are deployed and which service instances are
// started, and routes every call of the dispatcher to the service objects.
// Calls into services run under a guard: an exception thrown there fails only
// that call, except a storage failure, which stops the node. Whenever the set
// of started instances changed, the next commit (or the resumption) sends
// the HTTP API manager the complete list of endpoint sets.
//
// The dispatcher owns the runtime and calls it from the block thread only;
// the runtime takes no locks. Broken agreements with the dispatcher stop the
// node (`tarvel::panic`).

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel/runtime/error.h"
#include "tarvel/runtime/runtime.h"
#include "tarvel/runtime/types.h"
#include "tarvel_api/api.h"
#include "tarvel_api/manager.h"
#include "tarvel_builtin/service.h"
#include "tarvel_builtin/spec.h"

namespace tarvel_builtin {

// The runtime's own deployment errors, of kind runtime.
enum class ServiceRuntimeError : std::uint8_t {
  NonEmptySpecification = 0,
  ArtifactNotAvailable = 1,
};

std::string_view to_string(ServiceRuntimeError error);
std::string_view debug_string(ServiceRuntimeError error);
inline tarvel::ErrorKind execution_fail_kind(ServiceRuntimeError error) {
  return tarvel::ErrorKind::runtime(static_cast<std::uint8_t>(error));
}

// A started service instance.
struct Instance {
  tarvel::InstanceId id = 0;
  std::string name{};
  std::unique_ptr<Service> service;
  tarvel::ArtifactId artifact_id{};

  tarvel::InstanceDescriptor descriptor() const { return tarvel::InstanceDescriptor{id, name}; }
  // "Instance { id: 3, name: \"s\", service: ..., artifact_id: ... }".
  std::string debug_string() const;
};

// The mount prefix of the runtime's own endpoints.
inline constexpr std::string_view RUNTIME_API_PREFIX = "runtimes/builtin";

class ServiceRuntime final : public tarvel::Runtime {
 public:
  using Factories = ServiceRuntimeBuilder::Factories;

  // An empty builder.
  static ServiceRuntimeBuilder builder() { return ServiceRuntimeBuilder(); }

  // Nothing deployed or started; the first push will send.
  ServiceRuntime(Factories available_artifacts, std::optional<tarvel_api::EndpointSender> api_notifier);
  ~ServiceRuntime() override;

  void initialize(tarvel::Blockchain& blockchain) override;
  // Every capability.
  bool is_supported(tarvel::RuntimeCapability capability) const override;
  void on_resume() override;
  // In order: a non-empty specification fails (runtime code 0), a deployed
  // artifact stops, one without a factory fails (code 1); else it becomes
  // deployed. The answer is in the receiver on return.
  tarvel::Receiver deploy_artifact(tarvel::ArtifactId artifact, std::vector<std::uint8_t> deploy_spec) override;
  bool is_artifact_deployed(const tarvel::ArtifactId& artifact) const override;
  // The factory stays: the artifact can be deployed again.
  void unload_artifact(const tarvel::ArtifactId& artifact) override;
  // A new object's `initialize`; the object is dropped, the instance starts
  // with its status.
  tarvel::CallResult initiate_adding_service(tarvel::ExecutionContext& context, const tarvel::ArtifactId& artifact,
                                             std::vector<std::uint8_t> parameters) const override;
  // `resume` of a new object for a new or upgraded artifact, else of the
  // started one.
  tarvel::CallResult initiate_resuming_service(tarvel::ExecutionContext& context, const tarvel::ArtifactId& artifact,
                                               std::vector<std::uint8_t> parameters) const override;
  // Starts, keeps, replaces or removes the instance as its status says.
  void update_service_status(const tarvel_merkledb::Snapshot& snapshot, const tarvel::InstanceState& state) override;
  std::expected<std::optional<tarvel::MigrationScript>, tarvel::InitMigrationError> migrate(
      const tarvel::ArtifactId& new_artifact, const tarvel::Version& data_version) const override;
  tarvel::CallResult execute(tarvel::ExecutionContext& context, std::uint32_t method_id,
                             tarvel_crypto::ByteSpan arguments) const override;
  tarvel::CallResult before_transactions(tarvel::ExecutionContext& context) const override;
  tarvel::CallResult after_transactions(tarvel::ExecutionContext& context) const override;
  // Pushes the endpoints if changed, then (after every block but the
  // genesis block) runs the started instances' hooks in ascending id.
  void after_commit(const tarvel_merkledb::Snapshot& snapshot, tarvel::Mailbox& mailbox) override;
  std::string debug_string() const override;

  // The object for `instance` from the artifact's factory, deployed or not;
  // without a factory, the text "BUG: Core requested service instance start
  // ({name}) of not deployed artifact {artifact}".
  std::expected<Instance, std::string> new_service(const tarvel::ArtifactId& artifact,
                                                   const tarvel::InstanceDescriptor& instance) const;
  // A new object unless the instance is started with this artifact (none);
  // an artifact that neither equals nor upgrades the started one stops.
  std::expected<std::optional<Instance>, std::string> new_service_if_needed(
      const tarvel::ArtifactId& artifact, const tarvel::InstanceDescriptor& instance) const;
  // Sends the endpoint sets of the started instances, then the runtime's
  // own, when they changed since the last push; waits until the channel
  // takes them. A missing or closed channel drops them. Clears the flag.
  void push_api_changes();

  const Factories& available_artifacts() const noexcept { return available_artifacts_; }
  // Started instances by id, in ascending order.
  const std::map<tarvel::InstanceId, Instance>& started_services() const noexcept { return started_services_; }
  bool changed_services_since_last_block() const noexcept { return changed_services_since_last_block_; }

 private:
  const Instance& started_or_stop(const tarvel::ExecutionContext& context, std::string_view message) const;

  std::optional<tarvel::Blockchain> blockchain_;
  std::optional<tarvel_api::EndpointSender> api_notifier_;
  Factories available_artifacts_;
  std::unordered_set<tarvel::ArtifactId, ArtifactIdHash> deployed_artifacts_;
  std::map<tarvel::InstanceId, Instance> started_services_;
  std::unordered_map<std::string, tarvel::InstanceId> started_services_by_name_;
  bool changed_services_since_last_block_ = true;
};

}  // namespace tarvel_builtin
