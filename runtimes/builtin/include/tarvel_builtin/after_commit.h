#pragma once
// What a service sees in its after-commit hook: the committed state, whether
// this node is a validator, a broadcaster for its own transactions when it
// may send them, and, for the supervisor, a way to ask the dispatcher for
// deployments once the commit's hooks are done.
//
// A context lives for one hook call on the block thread and borrows the
// commit's snapshot and mailbox; a `Broadcaster` made from it may be kept.
// `BlockchainDataView` is the read-only view of all blockchain data over a
// snapshot that the service HTTP handlers get too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarvel/blockchain/schema.h"
#include "tarvel/helpers/types.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel/runtime/mailbox.h"
#include "tarvel/runtime/types.h"
#include "tarvel_builtin/broadcast.h"
#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb/values.h"

namespace tarvel_builtin {

// All blockchain data over one snapshot, seen from one service instance. The
// snapshot must outlive the view.
class BlockchainDataView {
 public:
  BlockchainDataView(const tarvel_merkledb::Snapshot& snapshot, std::string instance_name)
      : snapshot_(&snapshot), instance_name_(std::move(instance_name)) {}

  const tarvel_merkledb::Snapshot& held_snapshot() const noexcept { return *snapshot_; }
  const std::string& instance_name() const noexcept { return instance_name_; }

  // The core's "core." indexes.
  tarvel::SnapshotSchema for_core() const {
    return tarvel::SnapshotSchema(snapshot_);
  }
  // The dispatcher's records of artifacts and instances.
  tarvel::Schema<const tarvel_merkledb::Snapshot*> for_dispatcher() const { return tarvel::for_dispatcher(*snapshot_); }
  // The data of another (or this) service, found by id or name in the
  // dispatcher's records; none for an unknown service.
  std::optional<tarvel_merkledb::Prefixed<const tarvel_merkledb::Snapshot*>> for_service(
      tarvel::InstanceQuery service) const;
  // This instance's own indexes.
  tarvel_merkledb::Prefixed<const tarvel_merkledb::Snapshot*> service_data() const {
    return tarvel_merkledb::Prefixed<const tarvel_merkledb::Snapshot*>(instance_name_, snapshot_);
  }

 private:
  const tarvel_merkledb::Snapshot* snapshot_;
  std::string instance_name_;
};

// The supervisor's requests of the after-commit hook. Distinct from the
// extensions the dispatcher gives the supervisor inside calls.
class SupervisorExtensions {
 public:
  explicit SupervisorExtensions(tarvel::Mailbox& mailbox) : mailbox_(&mailbox) {}

  // Queues the deployment of `artifact` with the stored bytes of `spec`; the
  // dispatcher performs it after every runtime's hooks and hands the result
  // to `then`, an error of which it logs. Nothing else happens now.
  template <tarvel_merkledb::BinaryValue Spec>
  void start_deploy(tarvel::ArtifactId artifact, const Spec& spec,
                    std::move_only_function<tarvel::DeployResult(tarvel::DeployResult)> then) {
    mailbox_->push(tarvel::CommitAction{
        tarvel::CommitAction::DeployArtifact{std::move(artifact), tarvel_merkledb::to_bytes(spec), std::move(then)}});
  }

 private:
  tarvel::Mailbox* mailbox_;
};

class AfterCommitContext {
 public:
  // Reads the instance's stored state from `snapshot`: an unknown instance
  // stops with "BUG: Cannot find instance state for service `{id:name}`", one
  // without status with "BUG: status for a service receiving `after_commit`
  // hook cannot be `None`". Shares the key pair.
  AfterCommitContext(tarvel::Mailbox& mailbox, const tarvel_merkledb::Snapshot& snapshot,
                     tarvel::InstanceDescriptor instance,
                     std::shared_ptr<const tarvel_crypto::KeyPair> service_keypair, TxSender tx_sender,
                     std::optional<tarvel::ValidatorId> validator_id);
  AfterCommitContext(const AfterCommitContext&) = delete;
  AfterCommitContext& operator=(const AfterCommitContext&) = delete;

  const tarvel::InstanceDescriptor& instance() const noexcept { return instance_; }
  const tarvel::InstanceStatus& status() const noexcept { return status_; }
  // This node's position among the validators; none on an auditor.
  const std::optional<tarvel::ValidatorId>& validator_id() const noexcept { return validator_id_; }
  const tarvel_merkledb::Snapshot& held_snapshot() const noexcept { return *snapshot_; }

  // All blockchain data after the commit, seen from this instance.
  BlockchainDataView data() const { return BlockchainDataView(*snapshot_, instance_.name); }
  // This instance's own indexes after the commit.
  tarvel_merkledb::Prefixed<const tarvel_merkledb::Snapshot*> service_data() const {
    return tarvel_merkledb::Prefixed<const tarvel_merkledb::Snapshot*>(instance_.name, snapshot_);
  }
  // The node's service public key.
  tarvel_crypto::PublicKey service_key() const { return service_keypair_->public_key(); }
  // A broadcaster of this instance, present only on a validator and only
  // while the instance is active.
  std::optional<Broadcaster> broadcaster() const;
  // Present only for the supervisor (instance 0).
  std::optional<SupervisorExtensions> supervisor_extensions() const;

 private:
  tarvel::Mailbox* mailbox_;
  const tarvel_merkledb::Snapshot* snapshot_;
  tarvel::InstanceDescriptor instance_;
  tarvel::InstanceStatus status_;
  std::shared_ptr<const tarvel_crypto::KeyPair> service_keypair_;
  TxSender tx_sender_;
  std::optional<tarvel::ValidatorId> validator_id_;
};

}  // namespace tarvel_builtin
