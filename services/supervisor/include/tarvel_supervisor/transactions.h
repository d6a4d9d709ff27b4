#pragma once
// The checks that the supervisor's transactions share: who may send them
// and the dispatcher's records of the instances they name. Each reads the
// call's fork without writing and returns the value or the execution error
// the transaction fails with. Block thread only, like the calls.

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "tarvel/runtime/error.h"
#include "tarvel/runtime/execution_context.h"
#include "tarvel/runtime/types.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_supervisor/proto_structures.h"

namespace tarvel_supervisor {

// The transaction's author when it is the service key of a validator of
// the current consensus configuration (consensus keys do not count). A call
// without an author (from a service or the blockchain) or from any other
// key is common error 2.
std::expected<tarvel_crypto::PublicKey, tarvel::ExecutionError> get_validator(const tarvel::ExecutionContext& context);

// The dispatcher's record of instance `id`, or service error 49 "Instance
// with ID {id} is absent from the blockchain".
std::expected<tarvel::InstanceState, tarvel::ExecutionError> get_instance(const tarvel::ExecutionContext& context,
                                                                          tarvel::InstanceId id);

// The record of instance `id` when its status passes `predicate`; else
// service error 49 "Discarded an attempt to {action} service `{name}` with
// inappropriate status ({status})", the status being "none" (without
// calling the predicate) when the instance has none. An unknown id fails
// as in `get_instance`.
std::expected<tarvel::InstanceState, tarvel::ExecutionError> validate_status(
    const tarvel::ExecutionContext& context, tarvel::InstanceId id, std::string_view action,
    const std::function<bool(const tarvel::InstanceStatus&)>& predicate);

// The dispatcher's record of the instance named `name`, or service error 49
// "Instance with name `{name}` is absent from blockchain".
std::expected<tarvel::InstanceState, tarvel::ExecutionError> get_instance_by_name(
    const tarvel::ExecutionContext& context, std::string_view name);

// Records the failure `error` of migration `request`: its state becomes
// `failed` at the current height (version and reference hash kept) and it
// leaves "pending_migrations"; a started migration is then rolled back in
// the dispatcher, whose refusal is the result. A request without a stored
// state stops the call.
tarvel::CallResult fail_migration(tarvel::ExecutionContext& context, const MigrationRequest& request,
                                  tarvel::ExecutionError error, bool started);

// The id of the next service started by a configuration change: the stored
// vacant id, else one above the largest id the dispatcher records (0 when
// it records none); the stored vacant id becomes one above the result. The
// id is not checked against the dispatcher.
tarvel::InstanceId allocate_instance_id(tarvel::ExecutionContext& context);

// Whether `confirmations` of `validators` approve a request in `mode`: one
// suffices in simple mode, a Byzantine quorum of the validators in
// decentralized mode.
bool approved(Mode mode, std::size_t confirmations, std::size_t validators);

}  // namespace tarvel_supervisor
