/*
 * Gives a service's `after_commit` hook its view of stored data and decides which extra powers it
 * gets. Constructing the context reads the instance's status from the snapshot once; `broadcaster`
 * later answers from that copy, while `supervisor_extensions` looks at the instance id alone. The
 * mailbox and snapshot are held by pointer, so both must outlive the context.
 */
#include "tarvel_builtin/after_commit.h"

#include <fmt/format.h>

#include "tarvel_base/panic.h"

namespace tarvel_builtin {

std::optional<tarvel_merkledb::Prefixed<const tarvel_merkledb::Snapshot*>> BlockchainDataView::for_service(
    tarvel::InstanceQuery service) const {
  auto state = for_dispatcher().get_instance(service);
  if (!state) return std::nullopt;
  // The prefix is the name in the stored state, and the view borrows the snapshot rather than
  // owning it.
  return tarvel_merkledb::Prefixed<const tarvel_merkledb::Snapshot*>(std::move(state->spec.name), snapshot_);
}

namespace {

tarvel::InstanceStatus stored_status(const tarvel_merkledb::Snapshot& snapshot,
                                     const tarvel::InstanceDescriptor& instance) {
  auto state = tarvel::for_dispatcher(snapshot).get_instance(instance.id);
  if (!state) tarvel::panic(fmt::format("BUG: Cannot find instance state for service `{}`", instance.to_string()));
  if (!state->status) tarvel::panic("BUG: status for a service receiving `after_commit` hook cannot be `None`");
  return std::move(*state->status);
}

}  // namespace

// `stored_status` reads the member `instance_` because the parameter has already been moved from;
// `instance_` must therefore stay declared before `status_` in the class.
AfterCommitContext::AfterCommitContext(tarvel::Mailbox& mailbox, const tarvel_merkledb::Snapshot& snapshot,
                                       tarvel::InstanceDescriptor instance,
                                       std::shared_ptr<const tarvel_crypto::KeyPair> service_keypair,
                                       TxSender tx_sender, std::optional<tarvel::ValidatorId> validator_id)
    : mailbox_(&mailbox),
      snapshot_(&snapshot),
      instance_(std::move(instance)),
      status_(stored_status(snapshot, instance_)),
      service_keypair_(std::move(service_keypair)),
      tx_sender_(std::move(tx_sender)),
      validator_id_(validator_id) {}

std::optional<Broadcaster> AfterCommitContext::broadcaster() const {
  if (!validator_id_) return std::nullopt;
  // An instance that is not active gets no broadcaster, even on a validator.
  if (!status_.is_active()) return std::nullopt;
  return Broadcaster(instance_, service_keypair_, tx_sender_);
}

std::optional<SupervisorExtensions> AfterCommitContext::supervisor_extensions() const {
  if (instance_.id != 0) return std::nullopt;
  return SupervisorExtensions(*mailbox_);
}

}  // namespace tarvel_builtin
