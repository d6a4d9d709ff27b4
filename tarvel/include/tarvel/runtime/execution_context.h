#pragma once
// What service code sees during a call: the block's fork, who called, which
// service instance is being called and through which interface, and the means
// to call further services.
//
// Contexts nest. Every call tree is rooted in a `TopLevelContext` (one
// transaction, one service's block hook or one genesis service addition),
// which owns the tree's failure flag; each nested call makes a child context
// that borrows the fork, the dispatcher and the flag from its parent, so only
// the innermost context of a tree is in use at any moment. Once a nested call
// has failed, the flag is set: no context of the tree may touch blockchain
// data again, and the top-level call cannot end in success.
//
// Contexts are used by the one thread that builds blocks and hold no locks:
// nested calls re-enter the runtimes on that thread. A stop inside service
// code (`tarvel::panic`) ends only the call, through the runtime's guard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvel_base/panic.h"
#include "tarvel/runtime/error.h"
#include "tarvel/runtime/runtime.h"
#include "tarvel/runtime/types.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/db.h"

namespace tarvel {

class Dispatcher;
class SupervisorExtensions;

// A method of a service interface, as the client stubs name it: the
// interface name ("" for the service's own interface) and the method id.
struct MethodDescriptor {
  std::string interface_name{};
  std::uint32_t id = 0;

  bool operator==(const MethodDescriptor&) const = default;
};

// Calls into other services that may change state; what the client stubs of
// the service runtime are written against.
class GenericCallMut {
 public:
  virtual ~GenericCallMut() = default;
  // Calls `method` of service `called_id` with the argument bytes.
  virtual CallResult generic_call_mut(InstanceId called_id, MethodDescriptor method,
                                      std::vector<std::uint8_t> arguments) = 0;
};

// The blockchain data a service may read and write during a call: the
// block's fork and the calling instance's name.
class DataView {
 public:
  DataView(tarvel_merkledb::Fork& fork, std::string instance_name)
      : fork_(&fork), instance_name_(std::move(instance_name)) {}

  tarvel_merkledb::Fork& fork() const noexcept { return *fork_; }
  const std::string& instance_name() const noexcept { return instance_name_; }

 private:
  tarvel_merkledb::Fork* fork_;
  std::string instance_name_;
};

// The deepest a context may sit in its call tree: a context at depth 126 may
// still call, one at depth 127 may not; the stack-overflow error names
// MAX_NESTING_DEPTH + 1 levels, counting the top-level call.
inline constexpr std::uint64_t MAX_NESTING_DEPTH = 127;

inline constexpr std::string_view ACCESS_AFTER_ERROR = "An attempt to access blockchain data after execution error.";

class ExecutionContext final : public GenericCallMut {
 public:
  ExecutionContext(ExecutionContext&&) noexcept = default;
  ExecutionContext& operator=(ExecutionContext&&) = delete;
  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;

  // The hash of the transaction being executed; none for hooks and genesis.
  const std::optional<tarvel_crypto::Hash>& transaction_hash() const noexcept { return transaction_hash_; }
  const Caller& caller() const noexcept { return caller_; }
  // The service being called.
  const InstanceDescriptor& instance() const noexcept { return instance_; }
  // The interface being called; "" for the service's own interface.
  std::string_view interface_name() const noexcept { return interface_name_; }
  // 0 for a top-level call, the parent's depth + 1 for a nested one.
  std::uint64_t nesting_depth() const noexcept { return nesting_depth_; }

  // The fork and the instance's name. Stops the call after a failed nested
  // call.
  DataView data() const;
  // The instance's own indexes: the fork under the instance's name as prefix
  // (an invalid name stops). Stops the call after a failed nested call.
  tarvel_merkledb::Prefixed<tarvel_merkledb::Fork*> service_data() const;

  // A context for `instance` on behalf of the same caller: same fork,
  // interface, dispatcher, depth, caller, transaction and flag. Stops the
  // call after a failed nested call.
  ExecutionContext reborrow(InstanceDescriptor instance);
  // The context of a nested call of `instance` through `interface_name`:
  // depth + 1, this instance as the caller, same transaction and flag.
  // Stops the call after a failed nested call. `interface_name` must outlive
  // the child.
  ExecutionContext child_context(std::string_view interface_name, InstanceDescriptor instance);
  // The supervisor's privileged operations over this call. Stops the call
  // in any service but the supervisor (instance 0), and after a failed
  // nested call. Declared in "tarvel/runtime/dispatcher/supervisor_extensions.h".
  SupervisorExtensions supervisor_extensions();
  // Marks the call tree as failed.
  void set_should_rollback() noexcept { *should_rollback_ = true; }

  // Calls `method` of the Active service `called_id`. The depth limit, an
  // unknown or inactive service and a missing runtime give errors that
  // leave the flag alone and carry no call site; a failing callee sets the
  // flag, and its error gains the callee's runtime id and call site.
  CallResult generic_call_mut(InstanceId called_id, MethodDescriptor method,
                              std::vector<std::uint8_t> arguments) override;

 private:
  friend class TopLevelContext;
  friend class SupervisorExtensions;

  ExecutionContext(tarvel_merkledb::Fork& fork, std::string_view interface_name, InstanceDescriptor instance,
                   Dispatcher& dispatcher, std::uint64_t nesting_depth, bool& should_rollback, Caller caller,
                   std::optional<tarvel_crypto::Hash> transaction_hash)
      : fork_(&fork),
        interface_name_(interface_name),
        instance_(std::move(instance)),
        dispatcher_(&dispatcher),
        nesting_depth_(nesting_depth),
        should_rollback_(&should_rollback),
        caller_(std::move(caller)),
        transaction_hash_(std::move(transaction_hash)) {}

  // Stops the call when the flag is set.
  void check_access() const;

  tarvel_merkledb::Fork* fork_;
  std::string_view interface_name_;
  InstanceDescriptor instance_;
  Dispatcher* dispatcher_;
  std::uint64_t nesting_depth_;
  bool* should_rollback_;
  Caller caller_;
  std::optional<tarvel_crypto::Hash> transaction_hash_;
};

// The root of a call tree, with the tree's own failure flag.
class TopLevelContext {
 public:
  // The default interface, depth 0, the flag unset.
  TopLevelContext(tarvel_merkledb::Fork& fork, Dispatcher& dispatcher, InstanceDescriptor instance, Caller caller,
                  std::optional<tarvel_crypto::Hash> transaction_hash)
      : fork_(&fork),
        instance_(std::move(instance)),
        dispatcher_(&dispatcher),
        caller_(std::move(caller)),
        transaction_hash_(std::move(transaction_hash)) {}
  TopLevelContext(const TopLevelContext&) = delete;
  TopLevelContext& operator=(const TopLevelContext&) = delete;

  // Runs `action` with the tree's context. A success while the flag is set
  // (a nested error that was not passed on) becomes `IncorrectCall`.
  template <typename Action>
  CallResult call(Action&& action) && {
    if (should_rollback_) panic(ACCESS_AFTER_ERROR);
    ExecutionContext context(*fork_, "", std::move(instance_), *dispatcher_, 0, should_rollback_, std::move(caller_),
                             std::move(transaction_hash_));
    CallResult result = std::forward<Action>(action)(context);
    if (result && should_rollback_) return std::unexpected(to_execution_error(CoreError::IncorrectCall));
    return result;
  }

 private:
  tarvel_merkledb::Fork* fork_;
  InstanceDescriptor instance_;
  Dispatcher* dispatcher_;
  Caller caller_;
  std::optional<tarvel_crypto::Hash> transaction_hash_;
  bool should_rollback_ = false;
};

}  // namespace tarvel
