#pragma once
// The supervisor: the privileged service, instance 0 named "supervisor",
// built from the artifact 0:tarvel-supervisor:1.0.0 of the service runtime.
// Validators send it transactions that deploy artifacts, change the
// configuration and migrate service data; it keeps everything it knows in
// its schema ("tarvel_supervisor/schema.h") and holds no state itself, so
// any number of its objects behave alike.
//
// This header is the service frame: the error table, the six transaction
// methods behind `SupervisorInterface`, the routing of calls by interface
// name and method id, the supervisor's own `Configure` and its factory. The
// runtime calls a `Supervisor` from the block thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/runtime/error.h"
#include "tarvel/runtime/execution_context.h"
#include "tarvel/runtime/types.h"
#include "tarvel_builtin/service.h"
#include "tarvel_builtin/spec.h"
#include "tarvel_supervisor/proto_structures.h"

namespace tarvel_supervisor {

using tarvel::CallResult;
using tarvel::ExecutionContext;
using tarvel::ExecutionError;

// ---- Errors ----------------------------------------------------------------
// Every supervisor error is an execution error of kind service with its code;
// the enumerations below give the fixed texts. Deployment (16 to 19) and
// service-start (20, 32, 33) codes have no fixed texts: each use describes
// itself (`tarvel::with_description`).

enum class CommonError : std::uint8_t {
  DeadlineExceeded = 0,  // "Deadline exceeded for the current transaction."
  ActualFromIsPast = 1,  // "Actual height for transaction is in the past."
};

enum class ConfigurationError : std::uint8_t {
  ActiveProposalExists = 48,          // "Active configuration change proposal already exists."
  MalformedProposal = 49,             // "Malformed configuration change proposal."
  ProposalNotRegistered = 50,         // "This configuration change proposal is not registered."
  DuplicateVote = 51,                 // "Transaction author attempts to vote twice."
  IncorrectConfigurationNumber = 52,  // "Incorrect configuration number."
  InvalidSupervisorConfig = 53,       // "Invalid configuration for supervisor."
};

enum class MigrationError : std::uint8_t {
  MigrationNotRegistered = 64,    // "Migration request has not been registered or accepted."
  MigrationExecutionFailed = 65,  // "Migration was started but failed during the execution."
  StateHashMismatch = 66,         // "Several nodes reported different state hashes."
};

// Deployment refusals; each use describes itself.
enum class ArtifactError : std::uint8_t {
  AlreadyDeployed = 16,
  InvalidArtifactId = 17,
  AlreadyConfirmed = 18,
  DeployRequestNotRegistered = 19,
};

// Refused service starts; each use describes itself.
enum class ServiceError : std::uint8_t {
  NoArtifact = 20,
  InstanceExists = 32,
  InvalidInstanceName = 33,
};

std::string_view to_string(CommonError error);
std::string_view to_string(ConfigurationError error);
std::string_view to_string(MigrationError error);

inline tarvel::ErrorKind execution_fail_kind(CommonError error) {
  return tarvel::ErrorKind::service(static_cast<std::uint8_t>(error));
}
inline tarvel::ErrorKind execution_fail_kind(ConfigurationError error) {
  return tarvel::ErrorKind::service(static_cast<std::uint8_t>(error));
}
inline tarvel::ErrorKind execution_fail_kind(MigrationError error) {
  return tarvel::ErrorKind::service(static_cast<std::uint8_t>(error));
}
inline tarvel::ErrorKind execution_fail_kind(ArtifactError error) {
  return tarvel::ErrorKind::service(static_cast<std::uint8_t>(error));
}
inline tarvel::ErrorKind execution_fail_kind(ServiceError error) {
  return tarvel::ErrorKind::service(static_cast<std::uint8_t>(error));
}

// The error of `code` with `description`, for codes with or without a fixed
// text.
template <typename E>
ExecutionError describe(E code, std::string description) {
  return ExecutionError(execution_fail_kind(code), std::move(description));
}

// A malformed proposal described by its cause alone: service code 49 with
// the cause's text as the whole description.
template <typename Cause>
ExecutionError malformed_propose(const Cause& cause) {
  return tarvel::with_description(ConfigurationError::MalformedProposal, std::string(cause.message()));
}

// ---- The service ------------------------------------------------------------

// The six transactions of the supervisor's own interface, by method id.
// Each takes the transaction's context and its decoded argument.
class SupervisorInterface {
 public:
  virtual ~SupervisorInterface() = default;
  // 0: a validator asks for an artifact to be deployed.
  virtual CallResult request_artifact_deploy(ExecutionContext& context, DeployRequest request) = 0;
  // 1: a validator reports the outcome of a deployment.
  virtual CallResult report_deploy_result(ExecutionContext& context, DeployResult result) = 0;
  // 2: a validator proposes configuration changes.
  virtual CallResult propose_config_change(ExecutionContext& context, ConfigPropose propose) = 0;
  // 3: a validator votes for the pending proposal.
  virtual CallResult confirm_config_change(ExecutionContext& context, ConfigVote vote) = 0;
  // 4: a validator asks for a service's data to be migrated.
  virtual CallResult request_migration(ExecutionContext& context, MigrationRequest request) = 0;
  // 5: a validator reports the outcome of a migration.
  virtual CallResult report_migration_result(ExecutionContext& context, MigrationResult result) = 0;
};

class Supervisor;

// The supervisor's artifact for the service runtime; register it wrapped
// without data migrations (`Spec::deploy` or `with_factory` do).
class SupervisorFactory final : public tarvel_builtin::ServiceFactory {
 public:
  using ServiceType = Supervisor;

  // 0:tarvel-supervisor:1.0.0.
  tarvel::ArtifactId artifact_id() const override;
  // "service.proto" then "schema.proto", with the nine core files they
  // reach as includes.
  tarvel_builtin::ArtifactProtobufSpec artifact_protobuf_spec() const override;
  // A new `Supervisor`.
  std::unique_ptr<tarvel_builtin::Service> create_instance() const override;
  std::string debug_string() const override { return "Supervisor"; }
};

class Supervisor : public tarvel_builtin::Service, public SupervisorInterface {
 public:
  static constexpr tarvel::InstanceId DEFAULT_INSTANCE_ID = 0;
  static constexpr std::string_view DEFAULT_INSTANCE_NAME = "supervisor";
  static constexpr std::string_view ARTIFACT_NAME = "tarvel-supervisor";
  static constexpr std::string_view ARTIFACT_VERSION = "1.0.0";

  // 0:tarvel-supervisor:1.0.0.
  static tarvel::ArtifactId artifact_id();
  // The supervisor artifact with instance 0 "supervisor" whose constructor
  // argument is `config`, for the genesis block.
  static tarvel_builtin::Spec<SupervisorFactory> builtin_instance(SupervisorConfig config);

  // Stores the configuration decoded from `parameters` (empty is `Simple`);
  // bytes that do not decode are service error 53, and nothing is written.
  CallResult initialize(ExecutionContext& context, std::vector<std::uint8_t> parameters) override;
  // Expires outdated deployments, the outdated proposal and outdated
  // migrations, and flushes the migrations committed in the previous block.
  CallResult before_transactions(ExecutionContext& context) override;
  // Applies the pending proposal in the block of its `actual_from` when it
  // has enough confirmations.
  CallResult after_transactions(ExecutionContext& context) override;
  // Starts this node's deployments of approved artifacts and sends this
  // validator's migration results. Writes nothing.
  void after_commit(tarvel_builtin::AfterCommitContext& context) override;
  void wire_api(tarvel_builtin::ServiceApiBuilder& builder) override;
  // "Supervisor".
  std::string debug_string() const override { return "Supervisor"; }
  // "" to the supervisor's own interface, "tarvel.Configure" to its
  // `Configure`; any other name is common error 0. An unknown method id is
  // common error 1 before the arguments are read; arguments that do not
  // decode are common error 3 with the decoder's text.
  CallResult call(ExecutionContext& context, std::uint32_t method_id, tarvel_crypto::ByteSpan arguments) override;

  // `Configure` (method 0): every configuration that decodes is accepted.
  CallResult verify_config(ExecutionContext& context, SupervisorConfig config);
  // `Configure` (method 1): stores the configuration; its mode governs every
  // later decision.
  CallResult apply_config(ExecutionContext& context, SupervisorConfig config);

  // The six transactions (in "transactions.cpp").
  CallResult request_artifact_deploy(ExecutionContext& context, DeployRequest request) override;
  CallResult report_deploy_result(ExecutionContext& context, DeployResult result) override;
  CallResult propose_config_change(ExecutionContext& context, ConfigPropose propose) override;
  CallResult confirm_config_change(ExecutionContext& context, ConfigVote vote) override;
  CallResult request_migration(ExecutionContext& context, MigrationRequest request) override;
  CallResult report_migration_result(ExecutionContext& context, MigrationResult result) override;
};

}  // namespace tarvel_supervisor
