#include "tarvel_supervisor/supervisor.h"

#include <algorithm>

#include "tarvel/panic.h"
#include "tarvel/proto/sources.h"
#include "tarvel_builtin/api.h"
#include "tarvel_supervisor/proto/service.h"
#include "tarvel_supervisor/schema.h"

namespace tarvel_supervisor {

namespace mdb = tarvel_merkledb;

// ---- Errors -----------------------------------------------------------------

std::string_view to_string(CommonError error) {
  switch (error) {
    case CommonError::DeadlineExceeded:
      return "Deadline exceeded for the current transaction.";
    case CommonError::ActualFromIsPast:
      return "Actual height for transaction is in the past.";
  }
  return {};
}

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

void store_config(ExecutionContext& context, SupervisorConfig config) {
  open_schema(context.service_data()).configuration.set(config);
}

CallResult not_built() { return std::unexpected(tarvel::to_execution_error(tarvel::CommonError::MethodAbsent)); }

}  // namespace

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

CallResult Supervisor::initialize(ExecutionContext& context, std::vector<std::uint8_t> parameters) {
  // The decoding error is not reported: the fixed text says all there is.
  auto config = mdb::from_bytes<SupervisorConfig>(parameters);
  if (!config) return std::unexpected(tarvel::to_execution_error(ConfigurationError::InvalidSupervisorConfig));
  store_config(context, *config);
  return {};
}

void Supervisor::wire_api(tarvel_builtin::ServiceApiBuilder&) {}

CallResult Supervisor::call(ExecutionContext& context, std::uint32_t method_id, tarvel_crypto::ByteSpan arguments) {
  return dispatcher().call(*this, context, method_id, arguments);
}

CallResult Supervisor::verify_config(ExecutionContext&, SupervisorConfig) { return {}; }

CallResult Supervisor::apply_config(ExecutionContext& context, SupervisorConfig config) {
  store_config(context, config);
  return {};
}

CallResult Supervisor::request_artifact_deploy(ExecutionContext&, DeployRequest) { return not_built(); }
CallResult Supervisor::report_deploy_result(ExecutionContext&, DeployResult) { return not_built(); }
CallResult Supervisor::propose_config_change(ExecutionContext&, ConfigPropose) { return not_built(); }
CallResult Supervisor::confirm_config_change(ExecutionContext&, ConfigVote) { return not_built(); }
CallResult Supervisor::request_migration(ExecutionContext&, MigrationRequest) { return not_built(); }
CallResult Supervisor::report_migration_result(ExecutionContext&, MigrationResult) { return not_built(); }

// ---- The factory --------------------------------------------------------------

tarvel::ArtifactId SupervisorFactory::artifact_id() const { return Supervisor::artifact_id(); }

std::unique_ptr<tarvel_builtin::Service> SupervisorFactory::create_instance() const {
  return std::make_unique<Supervisor>();
}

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
    if (it == core.end()) tarvel::panic("BUG: the core sources lack " + std::string(name));
    includes.emplace_back(it->name, it->text);
  }
  return tarvel_builtin::ArtifactProtobufSpec(
      {{"service.proto", service_proto_text()}, {"schema.proto", schema_proto_text()}}, includes);
}

}  // namespace tarvel_supervisor
