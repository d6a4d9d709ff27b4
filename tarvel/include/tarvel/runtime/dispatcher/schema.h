#pragma once
// The dispatcher's records of artifacts and service instances, kept in six
// "dispatcher_" indexes.
//
// `Schema` answers lookups over any access, and over a block's fork carries
// out the storage side of every lifecycle request as a pending change: an
// artifact gets a transitional status and a pending mark, a service a pending
// status and a modification mark. `activate_pending` (after the block's
// transactions) makes the changes current; the `take_*` operations at the
// commit hand the marks over and clear them. A refused request writes
// nothing. The schema holds only its access and opens its indexes by name
// in every operation; it takes no locks. A schema over a fork is used by the
// thread that owns the fork; schemas over snapshots may be made anywhere.
//
// Broken links between the indexes stop the node (`tarvel::panic`).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvel/proto/runtime/dispatcher.h"
#include "tarvel/runtime/error.h"
#include "tarvel/runtime/types.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb/indexes/proof_map.h"
#include "tarvel_merkledb/views.h"

namespace tarvel {

// The step of a data migration that a service's status change belongs to.
enum class MigrationStep { Start = 1, Commit = 2, Rollback = 3 };

// The value of "dispatcher_pending_instances": the migration step, none for
// a status change outside a migration.
struct ModifiedInstanceInfo {
  std::optional<MigrationStep> migration_step{};

  // No step writes nothing (an empty value).
  pb::tarvel::runtime::ModifiedInstanceInfo to_pb() const;
  // An unknown step reads as none.
  static tarvel_proto::ConvertResult<ModifiedInstanceInfo> from_pb(pb::tarvel::runtime::ModifiedInstanceInfo message);

  bool operator==(const ModifiedInstanceInfo&) const = default;
};

// How an accepted migration request proceeds: the service moved to the new
// artifact at once, or a script will migrate its data.
enum class MigrationKind { FastForward, Scripted };

// The supervisor's decision on an ongoing migration: commit it with the
// agreed hash of the migrated data, or roll it back.
struct MigrationResolution {
  // Set for a commit.
  std::optional<tarvel_crypto::Hash> commit_hash{};

  static MigrationResolution rollback() { return {}; }
  static MigrationResolution commit(tarvel_crypto::Hash hash) { return {hash}; }
  bool operator==(const MigrationResolution&) const = default;
};

inline constexpr std::string_view ARTIFACTS = "dispatcher_artifacts";
inline constexpr std::string_view PENDING_ARTIFACTS = "dispatcher_pending_artifacts";
inline constexpr std::string_view INSTANCES = "dispatcher_instances";
inline constexpr std::string_view PENDING_INSTANCES = "dispatcher_pending_instances";
inline constexpr std::string_view INSTANCE_IDS = "dispatcher_instance_ids";
inline constexpr std::string_view LOCAL_MIGRATION_RESULTS = "dispatcher_local_migration_results";

// Instantiated for `Fork*`, `ReadonlyFork`, `const Snapshot*` and
// `std::shared_ptr<const Snapshot>`; the changing operations exist for
// `Fork*` only.
template <tarvel_merkledb::RawAccess A>
class Schema {
 public:
  using Result = std::expected<void, ExecutionError>;
  static constexpr bool kWritable = std::is_same_v<A, tarvel_merkledb::Fork*>;

  // Opens nothing.
  explicit Schema(A access) : access_(std::move(access)) {}

  // Every service's state by name ("dispatcher_instances") and every
  // artifact's by id ("dispatcher_artifacts"), as stored: a pending change
  // shows only once activated. Writable over a fork, where writing past the
  // operations below is for setting up a ledger in tests and benchmarks.
  tarvel_merkledb::ProofMapIndex<tarvel_merkledb::AccessBase<A>, std::string, InstanceState> instances() const;
  tarvel_merkledb::ProofMapIndex<tarvel_merkledb::AccessBase<A>, ArtifactId, ArtifactState> artifacts() const;

  // The service's state, or none (also for an id whose name has no state).
  std::optional<InstanceState> get_instance(InstanceQuery query) const;
  std::optional<ArtifactState> get_artifact(const ArtifactId& artifact) const;
  // The root hash of every service's stored state: it changes whenever any
  // service is added or changes status, so a result that depends only on
  // services' statuses holds while it stays the same.
  tarvel_crypto::Hash instances_hash() const;
  // The stored local result of the service's migration script, if any.
  std::optional<MigrationStatus> local_migration_result(std::string_view service_name) const;
  // The tests of a migration request, in order; the service's state when
  // they pass. Writes nothing.
  std::expected<InstanceState, ExecutionError> check_migration_initiation(const ArtifactId& new_artifact,
                                                                          std::string_view service_name) const;
  // The tests of a new service (artifact known and Active, name and id
  // free; the name "core" is taken). Writes nothing.
  Result check_adding_service(const InstanceSpec& spec) const;
  // Why `artifact` cannot be unloaded, if it cannot. Writes nothing.
  Result check_unloading_artifact(const ArtifactId& artifact) const;

  // Records a new artifact as Deploying with a pending mark.
  Result add_pending_artifact(const ArtifactId& artifact, std::vector<std::uint8_t> deploy_spec)
    requires kWritable;
  // Records a new artifact as Active, without a mark (built-in artifacts).
  Result add_active_artifact(const ArtifactId& artifact, std::vector<std::uint8_t> deploy_spec)
    requires kWritable;
  // The unloading tests, then Unloading with a pending mark.
  Result unload_artifact(const ArtifactId& artifact)
    requires kWritable;
  // `check_adding_service`, then `add_service`.
  Result initiate_adding_service(const InstanceSpec& spec)
    requires kWritable;
  // The writes of a new service that passed `check_adding_service`: its id
  // and the pending status Active.
  void add_service(const InstanceSpec& spec)
    requires kWritable;
  // Stopping (`Stopped`) or freezing (`Frozen`); any other status stops.
  Result initiate_simple_service_transition(InstanceId id, const InstanceStatus& new_status)
    requires kWritable;
  // Pending status Active for a stopped or frozen service; clears its data
  // version.
  Result initiate_resuming_service(InstanceId id)
    requires kWritable;
  // The shared step of every service transition: refuses a second pending
  // status with `ServicePending`, else stores the state and its mark.
  std::expected<void, CoreError> add_pending_status(InstanceState state, InstanceStatus pending_status,
                                                    std::optional<MigrationStep> migration_step)
    requires kWritable;
  // Moves a service that passed `check_migration_initiation` to
  // `new_artifact` at once: Stopped, no data version, marked modified with
  // no migration step.
  void fast_forward_migration(InstanceState state, const ArtifactId& new_artifact)
    requires kWritable;
  // Commits or rolls back the service's ongoing migration as its pending
  // status (step `Commit` or `Rollback`).
  Result resolve_ongoing_migration(std::string_view service_name, const MigrationResolution& resolution)
    requires kWritable;
  // A rollback request; on success the local result is removed at once.
  Result add_migration_rollback(std::string_view service_name)
    requires kWritable;
  // Completes a committed migration: removes the local result, records the
  // end version as data version, pending Stopped. The removal stays even
  // when the pending status is refused.
  Result complete_migration(std::string_view service_name)
    requires kWritable;
  // Stores this node's result of the service's script, replacing any.
  void add_local_migration_result(std::string_view service_name, const MigrationStatus& status)
    requires kWritable;
  // Deploying artifacts become Active, Unloading ones are removed, pending
  // statuses become current. The marks stay for the commit.
  void activate_pending()
    requires kWritable;
  // Each marked artifact with its deploy spec (none once removed), in key
  // order; clears the marks.
  std::vector<std::pair<ArtifactId, std::optional<std::vector<std::uint8_t>>>> take_pending_artifacts()
    requires kWritable;
  // Each marked service's state with its migration step, in name order;
  // clears the marks.
  std::vector<std::pair<InstanceState, std::optional<MigrationStep>>> take_modified_instances()
    requires kWritable;

 private:
  A access_;
};

// The schema over a database snapshot.
inline Schema<const tarvel_merkledb::Snapshot*> for_dispatcher(const tarvel_merkledb::Snapshot& snapshot) {
  return Schema<const tarvel_merkledb::Snapshot*>(&snapshot);
}

// Removes the stored local migration result of the service (none is fine).
void remove_local_migration_result(tarvel_merkledb::Fork& fork, std::string_view service_name);

extern template class Schema<tarvel_merkledb::Fork*>;
extern template class Schema<tarvel_merkledb::ReadonlyFork>;
extern template class Schema<const tarvel_merkledb::Snapshot*>;
extern template class Schema<std::shared_ptr<const tarvel_merkledb::Snapshot>>;

}  // namespace tarvel
