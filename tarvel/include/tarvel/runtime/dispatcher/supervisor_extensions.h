#pragma once
// The privileged operations of the supervisor service (instance 0): artifact
// registration and unloading, adding, stopping, freezing and resuming
// services, the writable core schema, data migrations and a capability
// query on runtimes.
//
// Obtained only through `ExecutionContext::supervisor_extensions` within a
// call of the supervisor; the extensions wrap that call's context (same
// fork, dispatcher and failure flag) and live no longer than the call. Every
// operation writes only into the call's fork; refusals are returned for the
// supervisor to handle. Used by the block thread only.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "tarvel/blockchain/schema.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel/runtime/execution_context.h"
#include "tarvel/runtime/runtime.h"
#include "tarvel_crypto/crypto.h"

namespace tarvel {

// The supervisor's instance id.
inline constexpr InstanceId SUPERVISOR_INSTANCE_ID = 0;

class SupervisorExtensions {
 public:
  SupervisorExtensions(SupervisorExtensions&&) noexcept = default;
  SupervisorExtensions& operator=(SupervisorExtensions&&) = delete;
  SupervisorExtensions(const SupervisorExtensions&) = delete;
  SupervisorExtensions& operator=(const SupervisorExtensions&) = delete;

  // Records `artifact` for deployment at the block's commit. An artifact
  // recorded already stops the call.
  void start_artifact_registration(const ArtifactId& artifact, std::vector<std::uint8_t> deploy_spec);
  // The schema's unloading request.
  CallResult unload_artifact(const ArtifactId& artifact);
  // Adds a service: the runtime lookup, the schema's tests, the service's
  // constructor (in a child context of the supervisor reborrowed for the new
  // service), then the schema's writes. A refusal before the constructor
  // writes nothing; a failing constructor fails the call tree.
  CallResult initiate_adding_service(const InstanceSpec& spec, std::vector<std::uint8_t> constructor);
  CallResult initiate_stopping_service(InstanceId id);
  // The dispatcher's freezing request (the runtime must support it).
  CallResult initiate_freezing_service(InstanceId id);
  // Resumes a stopped or frozen service whose data matches its artifact: the
  // schema's pending Active, then the service's resuming routine in its
  // runtime. A failing routine fails the call tree.
  CallResult initiate_resuming_service(InstanceId id, std::vector<std::uint8_t> parameters);
  // The core schema over the call's fork, for writing.
  CoreSchema<tarvel_merkledb::Fork*> writeable_core_schema() const;

  // The dispatcher's migration request.
  std::expected<MigrationKind, ExecutionError> initiate_migration(const ArtifactId& new_artifact,
                                                                  std::string_view service_name);
  // Rolls the service's ongoing migration back.
  CallResult rollback_migration(std::string_view service_name);
  // Commits the service's ongoing migration with the agreed hash; logs the
  // request first.
  CallResult commit_migration(std::string_view service_name, const tarvel_crypto::Hash& migration_hash);
  // Completes a committed migration and makes its data the service's own in
  // the fork; logs the request first. A refusal flushes nothing.
  CallResult flush_migration(std::string_view service_name);
  // Whether runtime `runtime_id` offers `capability`; an unknown id stops.
  bool check_feature(std::uint32_t runtime_id, RuntimeCapability capability) const;

 private:
  friend class ExecutionContext;
  explicit SupervisorExtensions(ExecutionContext context) : context_(std::move(context)) {}

  tarvel_merkledb::Fork& fork() const { return *context_.fork_; }
  Dispatcher& dispatcher() const { return *context_.dispatcher_; }

  ExecutionContext context_;
};

}  // namespace tarvel
