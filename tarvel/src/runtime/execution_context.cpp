/*
 * Implements the context in which a service call runs, giving access to the service's data and to
 * calls of other services. Contexts made by reborrow and child_context share the fork and the
 * rollback flag, so after a failed nested call check_access panics in the callers too.
 */
#include "tarvel/runtime/execution_context.h"

#include "tarvel/runtime/dispatcher/dispatcher.h"

namespace tarvel {

void ExecutionContext::check_access() const {
  if (*should_rollback_) panic(ACCESS_AFTER_ERROR);
}

DataView ExecutionContext::data() const {
  check_access();
  return DataView(*fork_, instance_.name);
}

tarvel_merkledb::Prefixed<tarvel_merkledb::Fork*> ExecutionContext::service_data() const {
  check_access();
  return tarvel_merkledb::Prefixed<tarvel_merkledb::Fork*>(instance_.name, fork_);
}

ExecutionContext ExecutionContext::reborrow(InstanceDescriptor instance) {
  // Changes the instance but keeps depth and caller, unlike child_context, which goes one level
  // deeper.
  check_access();
  return ExecutionContext(*fork_, interface_name_, std::move(instance), *dispatcher_, nesting_depth_,
                          *should_rollback_, caller_, transaction_hash_);
}

ExecutionContext ExecutionContext::child_context(std::string_view interface_name, InstanceDescriptor instance) {
  check_access();
  return ExecutionContext(*fork_, interface_name, std::move(instance), *dispatcher_, nesting_depth_ + 1,
                          *should_rollback_, Caller{Caller::ServiceInstance{instance_.id}}, transaction_hash_);
}

CallResult ExecutionContext::generic_call_mut(InstanceId called_id, MethodDescriptor method,
                                              std::vector<std::uint8_t> arguments) {
  // This refusal and the two lookups below happen before the callee runs, so they leave the
  // rollback flag unset.
  if (nesting_depth_ + 1 > MAX_NESTING_DEPTH) return std::unexpected(stack_overflow(MAX_NESTING_DEPTH + 1));
  auto descriptor = dispatcher_->get_service(called_id);
  if (!descriptor) return std::unexpected(to_execution_error(CoreError::IncorrectInstanceId));
  auto found = dispatcher_->runtime_for_service(descriptor->id);
  if (!found) return std::unexpected(to_execution_error(CoreError::IncorrectRuntime));
  const auto [runtime_id, runtime] = *found;
  const InstanceId id = descriptor->id;

  auto child = child_context(method.interface_name, std::move(*descriptor));
  auto result = runtime->execute(child, method.id, arguments);
  if (result) return result;

  // The callee may have written part of its changes to the shared fork, so its caller must not
  // carry on even if it ignores the error.
  set_should_rollback();
  result.error().set_runtime_id(runtime_id);
  result.error().set_call_site(CallSite::create(id, CallType::method(method.interface_name, method.id)));
  return result;
}

}  // namespace tarvel
