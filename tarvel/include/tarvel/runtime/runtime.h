#pragma once
// The interface between the dispatcher and a runtime: a host of service code
// of one kind that turns the dispatcher's generic requests (deploy this
// artifact, start this service, run method 3 of service 5, run the block
// hooks, a block was committed) into calls of that code.
//
// Every slot is called from the one thread that executes and commits blocks,
// and calls nest: while `execute` or a hook runs, a service may call another
// service, which re-enters `execute` of this or another runtime on the same
// thread. The interface therefore takes no locks. A runtime lives as long as
// the dispatcher that owns it.

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/runtime/error.h"
#include "tarvel/runtime/mailbox.h"
#include "tarvel/runtime/migrations.h"
#include "tarvel/runtime/oneshot.h"
#include "tarvel/runtime/types.h"
#include "tarvel_crypto/bytes.h"
#include "tarvel_merkledb/error.h"

namespace tarvel_merkledb {
class Snapshot;
}

namespace tarvel {

class Blockchain;
class ExecutionContext;

// An optional capability of a runtime.
enum class RuntimeCapability { FreezingServices };

// The result of a call into a service.
using CallResult = std::expected<void, ExecutionError>;

// Runs service code under the guard a runtime puts around every call into
// it: a storage failure (`tarvel_merkledb::StorageError`) passes on and stops
// the node; any other exception fails only the call, as an unexpected error
// with the exception's text (`ExecutionError::from_panic`); a normal return
// is passed through.
template <typename Body>
CallResult guarded_call(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const tarvel_merkledb::StorageError&) {
    throw;
  } catch (...) {
    return std::unexpected(ExecutionError::from_panic(std::current_exception()));
  }
}

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  virtual ~Runtime() = default;

  // Once, before any other slot, in runtime id order.
  virtual void initialize(Blockchain& blockchain) = 0;
  // Whether the runtime offers `capability`; false makes the request fail.
  virtual bool is_supported(RuntimeCapability capability) const = 0;
  // On restart only, after stored artifacts were deployed again and stored
  // services were given their statuses.
  virtual void on_resume() = 0;
  // Starts deploying `artifact`; the dispatcher waits on the receiver at
  // once. Success means the artifact can be instantiated.
  virtual Receiver deploy_artifact(ArtifactId artifact, std::vector<std::uint8_t> deploy_spec) = 0;
  virtual bool is_artifact_deployed(const ArtifactId& artifact) const = 0;
  // The unloading was committed; it cannot be refused here.
  virtual void unload_artifact(const ArtifactId& artifact) = 0;
  // Creates the context's service and runs its constructor against the
  // context's fork; an error aborts the addition.
  virtual CallResult initiate_adding_service(ExecutionContext& context, const ArtifactId& artifact,
                                             std::vector<std::uint8_t> parameters) const = 0;
  // Runs the resuming routine of a stopped or frozen service.
  virtual CallResult initiate_resuming_service(ExecutionContext& context, const ArtifactId& artifact,
                                               std::vector<std::uint8_t> parameters) const = 0;
  // A service got a new status, held in `snapshot`. Must not fail.
  virtual void update_service_status(const tarvel_merkledb::Snapshot& snapshot, const InstanceState& state) = 0;
  // The script migrating data of `data_version` to `new_artifact`, none when
  // no script is needed, or a refusal.
  virtual std::expected<std::optional<MigrationScript>, InitMigrationError> migrate(
      const ArtifactId& new_artifact, const Version& data_version) const = 0;
  // A transaction or a nested call: method `method_id` of the context's
  // service with the argument bytes.
  virtual CallResult execute(ExecutionContext& context, std::uint32_t method_id,
                             tarvel_crypto::ByteSpan arguments) const = 0;
  virtual CallResult before_transactions(ExecutionContext& context) const = 0;
  virtual CallResult after_transactions(ExecutionContext& context) const = 0;
  // A block was committed (`snapshot` holds it); actions go to `mailbox`.
  virtual void after_commit(const tarvel_merkledb::Snapshot& snapshot, Mailbox& mailbox) = 0;
  // For logs.
  virtual std::string debug_string() const = 0;
};

// A runtime handed to the dispatcher, which takes ownership.
struct RuntimeInstance {
  std::uint32_t id = 0;
  std::unique_ptr<Runtime> instance;

  RuntimeInstance(std::uint32_t id, std::unique_ptr<Runtime> instance) : id(id), instance(std::move(instance)) {}
  RuntimeInstance(RuntimeIdentifier id, std::unique_ptr<Runtime> instance)
      : id(to_u32(id)), instance(std::move(instance)) {}
};

// "Tarvel runtime" or "Java runtime" for the well-known ids, else "Runtime
// with ID {id}".
std::string runtime_name(std::uint32_t id);

}  // namespace tarvel
