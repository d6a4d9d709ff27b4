#pragma once
// A runtime for tests of the dispatcher and of what is built on it.
//
// Its services are behaviours that a test sets per instance id; every call
// into them runs under the same guard as the service runtime's: a storage
// failure (`tarvel_merkledb::StorageError`) passes through, any other
// exception becomes an unexpected `ExecutionError`. Everything the runtime
// is asked to do is written to a journal that several runtimes may share,
// so a test can read the order of events across runtimes.
//
// The test keeps the `State` while the dispatcher owns the runtime. Calls
// come from the block thread; the journal may be read from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/runtime/execution_context.h"
#include "tarvel/runtime/runtime.h"

namespace tarvel_core_testing {

// Events in the order they happened, e.g. "0: deploy 0:a:1.0.0".
class Journal {
 public:
  void record(std::string event);
  std::vector<std::string> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// How one service behaves; an unset part succeeds and does nothing, except
// a method, whose absence is common error 1 (`MethodAbsent`).
struct TestService {
  using Call = std::function<tarvel::CallResult(tarvel::ExecutionContext&)>;
  using CallWithArguments = std::function<tarvel::CallResult(tarvel::ExecutionContext&, tarvel_crypto::ByteSpan)>;

  CallWithArguments constructor;
  CallWithArguments resume;
  std::map<std::uint32_t, CallWithArguments> methods;
  Call before_transactions;
  Call after_transactions;
};

class TestRuntime final : public tarvel::Runtime {
 public:
  struct State {
    // Prefix of this runtime's journal entries ("0" gives "0: deploy ...").
    std::string label = "0";
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    // Behaviours by instance id. A method call to an instance without one
    // fails; other calls to it succeed and do nothing.
    std::map<tarvel::InstanceId, TestService> services;
    bool supports_freezing = true;
    // Answers a deployment; unset deploys successfully. A successful
    // deployment makes the artifact deployed.
    std::function<tarvel::DeployResult(const tarvel::ArtifactId&, const std::vector<std::uint8_t>&)> deploy;
    // Artifacts deployed, by text form.
    std::set<std::string> deployed;
    // Called with every status update and every after-commit call.
    std::function<void(const tarvel_merkledb::Snapshot&, const tarvel::InstanceState&)> on_status;
    std::function<void(const tarvel_merkledb::Snapshot&, tarvel::Mailbox&)> on_after_commit;
    // Answers `migrate`; unset refuses with `Unsupported`. Every request is
    // journalled as "migrate <artifact> <data version>".
    std::function<std::expected<std::optional<tarvel::MigrationScript>, tarvel::InitMigrationError>(
        const tarvel::ArtifactId&, const tarvel::Version&)>
        migrate;
  };

  explicit TestRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // A runtime instance for the dispatcher over a new state labelled with
  // `id`; the state is returned for the test to keep.
  static std::pair<tarvel::RuntimeInstance, std::shared_ptr<State>> create(
      std::uint32_t id, std::shared_ptr<Journal> journal = std::make_shared<Journal>());

  void initialize(tarvel::Blockchain& blockchain) override;
  bool is_supported(tarvel::RuntimeCapability capability) const override;
  void on_resume() override;
  tarvel::Receiver deploy_artifact(tarvel::ArtifactId artifact, std::vector<std::uint8_t> deploy_spec) override;
  bool is_artifact_deployed(const tarvel::ArtifactId& artifact) const override;
  void unload_artifact(const tarvel::ArtifactId& artifact) override;
  tarvel::CallResult initiate_adding_service(tarvel::ExecutionContext& context, const tarvel::ArtifactId& artifact,
                                             std::vector<std::uint8_t> parameters) const override;
  tarvel::CallResult initiate_resuming_service(tarvel::ExecutionContext& context, const tarvel::ArtifactId& artifact,
                                               std::vector<std::uint8_t> parameters) const override;
  void update_service_status(const tarvel_merkledb::Snapshot& snapshot, const tarvel::InstanceState& state) override;
  std::expected<std::optional<tarvel::MigrationScript>, tarvel::InitMigrationError> migrate(
      const tarvel::ArtifactId& new_artifact, const tarvel::Version& data_version) const override;
  tarvel::CallResult execute(tarvel::ExecutionContext& context, std::uint32_t method_id,
                             tarvel_crypto::ByteSpan arguments) const override;
  tarvel::CallResult before_transactions(tarvel::ExecutionContext& context) const override;
  tarvel::CallResult after_transactions(tarvel::ExecutionContext& context) const override;
  void after_commit(const tarvel_merkledb::Snapshot& snapshot, tarvel::Mailbox& mailbox) override;
  std::string debug_string() const override;

 private:
  void record(std::string event) const;
  const TestService* service(tarvel::InstanceId id) const;
  // Adding or resuming: journal "<event> <id>:<name>", then the service's
  // part, if set, under the guard.
  tarvel::CallResult lifecycle_call(std::string_view event, TestService::CallWithArguments TestService::*part,
                                    tarvel::ExecutionContext& context,
                                    const std::vector<std::uint8_t>& parameters) const;

  std::shared_ptr<State> state_;
};

}  // namespace tarvel_core_testing
