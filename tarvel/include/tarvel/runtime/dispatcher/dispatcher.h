#pragma once
// The router of the runtime layer and the only way from the blockchain state
// machine to service code.
//
// The dispatcher owns the runtimes and keeps in memory which service
// instances exist, in which status and in which runtime. Its storage side is
// the dispatcher schema ("tarvel/runtime/dispatcher/schema.h"); its memory
// side is built from that schema at start-up (genesis or `restore_state`)
// and changes only at commits, so lookups describe the last committed block.
//
// Transactions and block hooks run as top-level calls on the block's fork:
// each keeps all its changes (the fork is flushed) or loses them all (the
// fork is rolled back to the last flush). The dispatcher never merges into
// the database: it hands back patches and leaves merging to its caller.
//
// Threads: one dispatcher per node, used by the one thread that builds and
// commits blocks; it takes no locks. `check_tx` needs no dispatcher and may
// run on any thread with a cache of its own.
//
// Broken invariants stop the node (`tarvel::panic`); inside a service call
// the runtime's guard turns such a stop into an error of that call.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvel/blockchain/schema.h"
#include "tarvel/messages.h"
#include "tarvel/runtime/dispatcher/migrations.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel/runtime/error.h"
#include "tarvel/runtime/execution_context.h"
#include "tarvel/runtime/runtime.h"
#include "tarvel/runtime/types.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/db.h"

namespace tarvel {

class Blockchain;

// A service known to the dispatcher: its runtime, name and last committed
// status.
struct ServiceEntry {
  std::uint32_t runtime_id = 0;
  std::string name{};
  InstanceStatus status{};

  bool operator==(const ServiceEntry&) const = default;
};

// The stored statuses `check_tx` has read, by instance id (none: the service
// was not found or has no status). Entries are never refreshed: a cache is
// valid for one state of the database, and its owner makes a new one when
// that state changes. One cache per thread of use.
class TxCheckCache {
 public:
  TxCheckCache() = default;

  // The number of services looked up so far.
  std::size_t len() const { return statuses_.size(); }

 private:
  friend class Dispatcher;
  using Map = std::unordered_map<InstanceId, std::optional<InstanceStatus>>;
  Map statuses_;
};

class Dispatcher {
 public:
  // A failed block hook with its place in the block.
  using HookErrors = std::vector<std::pair<CallInBlock, ExecutionError>>;

  // Takes the runtimes (a later one with an id already given replaces the
  // earlier, which is released uninitialised), keeps a clone of the
  // blockchain's database handle and initialises every runtime in ascending
  // id order.
  Dispatcher(Blockchain& blockchain, std::vector<RuntimeInstance> runtimes);
  Dispatcher(Dispatcher&&) noexcept = default;
  Dispatcher& operator=(Dispatcher&&) noexcept = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher();

  // ---- Start-up ----------------------------------------------------------

  // Restart: deploys every stored artifact again whatever its status, gives
  // every stored service its status in its runtime and in memory, then
  // calls `on_resume` of every runtime. Stops on any inconsistency.
  void restore_state(const tarvel_merkledb::Snapshot& snapshot);
  // Genesis: records `artifact` as Active and deploys it at once; stops with
  // "Cannot deploy a built-in artifact: ..." on failure.
  void add_builtin_artifact(tarvel_merkledb::Fork& fork, ArtifactId artifact, std::vector<std::uint8_t> deploy_spec);
  // Genesis: runs the service's constructor in its runtime, then records the
  // service as pending. Neither flushes nor rolls back the fork.
  CallResult add_builtin_service(tarvel_merkledb::Fork& fork, const InstanceSpec& spec,
                                 std::vector<std::uint8_t> constructor);
  // Genesis: activates the pending services, turns the fork into its patch
  // and gives the services their statuses read through that patch.
  tarvel_merkledb::Patch start_builtin_instances(tarvel_merkledb::Fork fork);

  // Deploys `artifact` in its runtime and blocks until the runtime reports
  // the result. An unknown runtime is core error 0; a runtime's error gets
  // the artifact's runtime id unless it has one.
  DeployResult deploy_artifact(ArtifactId artifact, std::vector<std::uint8_t> deploy_spec);

  // ---- Lookups (the last committed state) --------------------------------

  // The runtime registered under `id`, or null.
  Runtime* runtime_by_id(std::uint32_t id) const;
  // The runtime id and runtime of an Active service; none otherwise.
  std::optional<std::pair<std::uint32_t, Runtime*>> runtime_for_service(InstanceId id) const;
  // The id and name of an Active service; none otherwise.
  std::optional<InstanceDescriptor> get_service(InstanceQuery query) const;
  // Every service given a status, by ascending id.
  const std::map<InstanceId, ServiceEntry>& services() const noexcept { return services_; }

  // Tells the service's runtime its new status (held by `snapshot`), then
  // records it in memory, replacing an earlier entry.
  void update_service_status(const tarvel_merkledb::Snapshot& snapshot, const InstanceState& state);

  // ---- Block execution ---------------------------------------------------

  // Runs one transaction, `tx_index` counted from 0 within the block. An
  // unknown or inactive service is refused with the fork untouched. A
  // failure rolls back this transaction's changes, gains the runtime id and
  // call site, is logged and returned; a success flushes the fork.
  CallResult execute(tarvel_merkledb::Fork& fork, const tarvel_crypto::Hash& tx_hash, std::uint32_t tx_index,
                     const Verified<AnyTx>& transaction);
  // The before-transactions hooks of every service Active at the last
  // commit, in ascending id, each flushed or rolled back alone.
  HookErrors before_transactions(tarvel_merkledb::Fork& fork);
  // The after-transactions hooks likewise, then the block's pending
  // lifecycle changes become current (`activate_pending`), whatever failed.
  HookErrors after_transactions(tarvel_merkledb::Fork& fork);

  // Whether the transaction's service exists and is Active, read from the
  // stored schema (never from a dispatcher's memory) or from `cache`.
  static CallResult check_tx(const tarvel_merkledb::Snapshot& snapshot, const Verified<AnyTx>& transaction,
                             TxCheckCache* cache = nullptr);

  // ---- Commit ------------------------------------------------------------

  // Takes the block's pending lifecycle changes, turns the fork into the
  // block's patch, and carries the changes out in the runtimes and in
  // memory. Stops the node on any failure.
  tarvel_merkledb::Patch commit_block(tarvel_merkledb::Fork fork);
  // The after-commit call of every runtime in ascending id, then the actions
  // they queued, in push order. A failed action is only logged.
  void notify_runtimes_about_commit(const tarvel_merkledb::Snapshot& snapshot);
  // `commit_block`, then `notify_runtimes_about_commit` over its patch.
  tarvel_merkledb::Patch commit_block_and_notify_runtimes(tarvel_merkledb::Fork fork);

  // ---- Data migrations ---------------------------------------------------

  // The supervisor's migration request: the schema's tests, then the target
  // runtime's answer. No script: the service moves to `new_artifact` at
  // once. A script: the service becomes pending Migrating, and the block's
  // commit starts the script. A refusal leaves the fork unchanged.
  std::expected<MigrationKind, ExecutionError> initiate_migration(tarvel_merkledb::Fork& fork,
                                                                  const ArtifactId& new_artifact,
                                                                  std::string_view service_name);
  // The script of the runtime of `new_artifact` for data of `data_version`,
  // none when no script is needed. An unknown runtime is core error 0, a
  // runtime's refusal core error 12 with its text.
  std::expected<std::optional<MigrationScript>, ExecutionError> get_migration_script(
      const ArtifactId& new_artifact, const Version& data_version) const;
  // Asks for the script again and runs it on a worker thread registered
  // under the service's name. Stops when the runtime no longer gives it.
  void start_migration_script(const ArtifactId& new_artifact, const InstanceSpec& instance_spec,
                              const Version& data_version);
  // Whether a worker thread of the service is registered.
  bool has_migration_thread(std::string_view service_name) const { return migrations_.contains(service_name); }

  // The supervisor's freeze request: refuses an unknown service and a
  // runtime without the freezing capability, else records a pending Frozen.
  CallResult initiate_freezing_service(tarvel_merkledb::Fork& fork, InstanceId id);

 private:
  using ModifiedInstances = std::vector<std::pair<InstanceState, std::optional<MigrationStep>>>;
  // The migration steps of a commit before the fork becomes its patch:
  // committed migrations are checked against the local result (waiting for
  // a running script), rolled-back ones are stopped and discarded, finished
  // scripts get their results stored.
  void block_on_migrations(tarvel_merkledb::Fork& fork, const ModifiedInstances& modified);
  void rollback_migrations(tarvel_merkledb::Fork& fork, const ModifiedInstances& modified);
  void store_finished_migrations(tarvel_merkledb::Fork& fork);
  // The runtime of a service entry; a missing one stops.
  Runtime& runtime_of(InstanceId id, const ServiceEntry& entry) const;
  HookErrors call_service_hooks(tarvel_merkledb::Fork& fork, const CallType& hook);
  // Logs a failed top-level call with the height of the block being built.
  static void report_error(const ExecutionError& error, tarvel_merkledb::Fork& fork, const CallInBlock& call);

  std::map<std::uint32_t, std::unique_ptr<Runtime>> runtimes_;
  std::map<InstanceId, ServiceEntry> services_;
  std::unordered_map<std::string, InstanceId> service_names_;
  // The running migration scripts, with the database handle they fork.
  Migrations migrations_;
};

}  // namespace tarvel
