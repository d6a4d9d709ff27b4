#pragma once
// Execution errors: how every failed call into a service ends.
//
// An `ExecutionError` is built where a failure happens and then only grows
// while it travels outward: the runtime that ran the call sets its runtime
// id, each enclosing call adds its call site. The description and backtrace
// are the auxiliary part that stays out of the hashed state (`split_aux`,
// `recombine_with_aux`). Error enumerations (`CoreError`, `CommonError` and
// services' own) convert to errors of their kind with their 8-bit code and
// text. Pure values; any thread.

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarvel/proto/runtime/errors.h"
#include "tarvel/runtime/types.h"
#include "tarvel_merkledb/record_values.h"
#include "tarvel_proto/convert.h"

namespace tarvel {

// The layer an error belongs to, with its 8-bit code (none for Unexpected).
struct ErrorKind {
  enum class Type { Unexpected, Common, Core, Runtime, Service };

  Type type = Type::Unexpected;
  std::uint8_t code = 0;  // always 0 for Unexpected

  static ErrorKind unexpected() { return {Type::Unexpected, 0}; }
  static ErrorKind common(std::uint8_t code) { return {Type::Common, code}; }
  static ErrorKind core(std::uint8_t code) { return {Type::Core, code}; }
  static ErrorKind runtime(std::uint8_t code) { return {Type::Runtime, code}; }
  static ErrorKind service(std::uint8_t code) { return {Type::Service, code}; }

  // "unexpected", or "core:7" and the like.
  std::string to_string() const;
  // "Unexpected", or "Core { code: 7 }" and the like.
  std::string debug_string() const;

  bool operator==(const ErrorKind&) const = default;
};

struct CallType {
  enum class Kind { Constructor, Resume, Method, BeforeTransactions, AfterTransactions };

  Kind kind = Kind::Constructor;
  std::string interface{};  // Method only; empty for the default interface
  std::uint32_t id = 0;     // Method only

  static CallType constructor() { return {Kind::Constructor, {}, 0}; }
  static CallType resume() { return {Kind::Resume, {}, 0}; }
  static CallType method(std::string interface, std::uint32_t id) { return {Kind::Method, std::move(interface), id}; }
  static CallType before_transactions() { return {Kind::BeforeTransactions, {}, 0}; }
  static CallType after_transactions() { return {Kind::AfterTransactions, {}, 0}; }

  // "constructor", "resuming routine", "method 3", "tarvel.Configure::(method
  // 1)", "before_transactions hook", "after_transactions hook".
  std::string to_string() const;
  std::string debug_string() const;

  bool operator==(const CallType&) const = default;
};

struct CallSite {
  InstanceId instance_id = 0;
  CallType call_type{};

  static CallSite create(InstanceId instance_id, CallType call_type) { return {instance_id, std::move(call_type)}; }

  // "<call type> of service <id>".
  std::string to_string() const;
  std::string debug_string() const;

  pb::tarvel::runtime::CallSite to_pb() const;
  static tarvel_proto::ConvertResult<CallSite> from_pb(pb::tarvel::runtime::CallSite message);

  bool operator==(const CallSite&) const = default;
};

// The part of an error kept out of the hashed state.
struct ExecutionErrorAux {
  std::string description{};
  std::vector<CallSite> backtrace{};

  pb::tarvel::runtime::ExecutionErrorAux to_pb() const;
  static tarvel_proto::ConvertResult<ExecutionErrorAux> from_pb(pb::tarvel::runtime::ExecutionErrorAux message);

  bool operator==(const ExecutionErrorAux&) const = default;
};

struct ExecutionError {
  ErrorKind kind{};
  std::string description{};
  std::optional<std::uint32_t> runtime_id{};
  std::optional<CallSite> call_site{};
  std::vector<CallSite> backtrace{};  // callers of `call_site`, most recent first

  ExecutionError() = default;
  ExecutionError(ErrorKind kind, std::string description) : kind(kind), description(std::move(description)) {}

  // An unexpected error whose description comes from the payload of an
  // aborted call: a `Panic`'s text, a thrown `const char*` or `std::string`,
  // a `ConvertError`'s own message, another exception's `what()`, else "".
  static ExecutionError from_panic(std::exception_ptr payload);

  // Keeps the first runtime id set.
  void set_runtime_id(std::uint32_t id);
  // The first call site set becomes `call_site`; later ones are appended to
  // `backtrace`.
  void set_call_site(CallSite site);
  // Moves the description and backtrace out, leaving them empty.
  ExecutionErrorAux split_aux();
  void recombine_with_aux(ExecutionErrorAux aux);

  // "Execution error with code `core:7` occurred in ...: description".
  std::string message() const;
  // The opening and description, then the numbered call sites when
  // `call_site` is set.
  std::string debug_string() const;
  // "ExecutionError { kind: ..., description: ..., ... }".
  std::string debug_struct_string() const;

  // Never writes `backtrace`.
  pb::tarvel::runtime::ExecutionError to_pb() const;
  // Checks the code range, a zero code for panics, then the two markers.
  static tarvel_proto::ConvertResult<ExecutionError> from_pb(pb::tarvel::runtime::ExecutionError message);

  bool operator==(const ExecutionError&) const = default;
};

// The result of one call.
struct ExecutionStatus {
  std::expected<void, ExecutionError> result{};

  // `ok` for success, `error` for failure.
  pb::tarvel::runtime::ExecutionStatus to_pb() const;
  // `error` set is failure; `ok` or no member is success.
  static tarvel_proto::ConvertResult<ExecutionStatus> from_pb(pb::tarvel::runtime::ExecutionStatus message);

  bool operator==(const ExecutionStatus&) const = default;
};

enum class CoreError : std::uint8_t {
  IncorrectRuntime = 0,
  UnknownArtifactId = 1,
  ArtifactAlreadyDeployed = 2,
  ArtifactNotDeployed = 3,
  ServiceNameExists = 4,
  ServiceIdExists = 5,
  ServiceNotActive = 6,
  IncorrectInstanceId = 7,
  StackOverflow = 8,
  ServicePending = 9,
  InvalidServiceTransition = 10,
  CannotUpgradeService = 11,
  NoMigration = 12,
  CannotResumeService = 13,
  IncorrectCall = 14,
  CannotUnloadArtifact = 15,
};

enum class CommonError : std::uint8_t {
  InterfaceAbsent = 0,
  MethodAbsent = 1,
  CallerNotAuthorized = 2,
  MalformedArguments = 3,
  RemovedMethod = 4,
  TransitionNotSupported = 5,
};

// Text forms (the fixed sentences) and debug forms (the names).
std::string_view to_string(CoreError error);
std::string_view debug_string(CoreError error);
std::string_view to_string(CommonError error);
std::string_view debug_string(CommonError error);

inline ErrorKind execution_fail_kind(CoreError error) { return ErrorKind::core(static_cast<std::uint8_t>(error)); }
inline ErrorKind execution_fail_kind(CommonError error) {
  return ErrorKind::common(static_cast<std::uint8_t>(error));
}

// An error enumeration of 8-bit codes: `execution_fail_kind(e)` and
// `to_string(e)`, found by argument-dependent lookup. Services declare theirs
// with kind `Service`.
template <typename E>
concept ExecutionFail = requires(E e) {
  { execution_fail_kind(e) } -> std::same_as<ErrorKind>;
  { to_string(e) } -> std::convertible_to<std::string_view>;
};

// The error of `value`'s kind and code, described by its text form.
template <ExecutionFail E>
ExecutionError to_execution_error(E value) {
  return ExecutionError(execution_fail_kind(value), std::string(to_string(value)));
}

// The error of `value`'s kind and code, with another description.
template <ExecutionFail E>
ExecutionError with_description(E value, std::string description) {
  return ExecutionError(execution_fail_kind(value), std::move(description));
}

// Core error 8: "Maximum depth of call stack (<depth>) has been reached.".
ExecutionError stack_overflow(std::uint64_t max_depth);
// Common error 3 naming the decoding error's own message.
ExecutionError malformed_arguments(const tarvel_proto::ConvertError& error);

void to_json(nlohmann::ordered_json& json, const CallSite& value);
void to_json(nlohmann::ordered_json& json, const ExecutionStatus& value);
void to_json(nlohmann::ordered_json& json, const ExecutionError& value);

}  // namespace tarvel
