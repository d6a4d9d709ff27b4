/*
 * Builds, prints and converts the errors that come out of service and runtime calls. An
 * ExecutionError joins a kind and code with an optional runtime id, the innermost call site and a
 * backtrace of outer calls, which are filled in as the error climbs through nested calls. The text
 * methods of ErrorKind, CallType and CallSite supply the pieces from which its messages are put
 * together. The to_pb and from_pb pairs translate the same data to and from protobuf, with from_pb
 * checking what it reads, and the to_json functions give the JSON form.
 */
#include "tarvel/runtime/error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarvel_base/panic.h"

namespace tarvel {
namespace {

using tarvel_proto::ConvertError;
using tarvel_proto::ConvertResult;
using PbKind = pb::tarvel::runtime::ErrorKind;
using PbCallType = pb::tarvel::runtime::CallSite::Type;

// These strings become the type field in the JSON form of an error, so changing one changes what
// clients see.
std::string_view json_type(ErrorKind::Type type) {
  switch (type) {
    case ErrorKind::Type::Unexpected: return "unexpected_error";
    case ErrorKind::Type::Common: return "common_error";
    case ErrorKind::Type::Core: return "core_error";
    case ErrorKind::Type::Runtime: return "runtime_error";
    case ErrorKind::Type::Service: return "service_error";
  }
  return "";
}

// Known runtimes are shown by name and others by number: an id of 42 that matches neither gives
// "non-default runtime with id 42".
std::string runtime_text(std::uint32_t id) {
  if (id == to_u32(RuntimeIdentifier::Tarvel)) return std::string(to_string(RuntimeIdentifier::Tarvel));
  if (id == to_u32(RuntimeIdentifier::Java)) return std::string(to_string(RuntimeIdentifier::Java));
  return "non-default runtime with id " + std::to_string(id);
}

std::vector<pb::tarvel::runtime::CallSite> sites_to_pb(const std::vector<CallSite>& sites) {
  std::vector<pb::tarvel::runtime::CallSite> out;
  out.reserve(sites.size());
  for (const auto& site : sites) out.push_back(tarvel_proto::to_pb(site));
  return out;
}

// Takes the messages by value so that their strings can be moved into the result. The order of the
// sites is kept, since it is the call order of the backtrace.
ConvertResult<std::vector<CallSite>> sites_from_pb(std::vector<pb::tarvel::runtime::CallSite> messages) {
  std::vector<CallSite> out;
  out.reserve(messages.size());
  for (auto& message : messages) {
    auto site = tarvel_proto::from_pb<CallSite>(std::move(message));
    // One unreadable site fails the whole list, so a shortened backtrace is never passed off as
    // complete.
    if (!site) return std::unexpected(site.error());
    out.push_back(std::move(*site));
  }
  return out;
}

// Escapes just the double quote and the backslash, so a line break in the text comes out as it is.
// The input a"b becomes "a\"b".
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// ---- Kinds and call sites -------------------------------------------------

std::string ErrorKind::to_string() const {
  // This text ends up between the backquotes in ExecutionError messages. A service error with code
  // 3 reads "service:3", while an unexpected error has no number.
  switch (type) {
    case Type::Unexpected: return "unexpected";
    case Type::Common: return "common:" + std::to_string(code);
    case Type::Core: return "core:" + std::to_string(code);
    case Type::Runtime: return "runtime:" + std::to_string(code);
    case Type::Service: return "service:" + std::to_string(code);
  }
  return "";
}

std::string ErrorKind::debug_string() const {
  // Doubled braces are how fmt writes a literal brace, so a Core kind with code 3 gives "Core {
  // code: 3 }".
  const auto with_code = [this](std::string_view name) { return fmt::format("{} {{ code: {} }}", name, code); };
  switch (type) {
    case Type::Unexpected: return "Unexpected";
    case Type::Common: return with_code("Common");
    case Type::Core: return with_code("Core");
    case Type::Runtime: return with_code("Runtime");
    case Type::Service: return with_code("Service");
  }
  return "";
}

std::string CallType::to_string() const {
  switch (kind) {
    case Kind::Constructor: return "constructor";
    case Kind::Resume: return "resuming routine";
    case Kind::Method:
      // Without an interface name the prefix is dropped: id 2 reads "method 2", but with the
      // interface "Foo" it reads "Foo::(method 2)".
      if (interface.empty()) return "method " + std::to_string(id);
      return interface + "::(method " + std::to_string(id) + ")";
    case Kind::BeforeTransactions: return "before_transactions hook";
    case Kind::AfterTransactions: return "after_transactions hook";
  }
  return "";
}

std::string CallType::debug_string() const {
  switch (kind) {
    case Kind::Constructor: return "Constructor";
    case Kind::Resume: return "Resume";
    case Kind::Method: return fmt::format("Method {{ interface: {}, id: {} }}", debug_quoted(interface), id);
    case Kind::BeforeTransactions: return "BeforeTransactions";
    case Kind::AfterTransactions: return "AfterTransactions";
  }
  return "";
}

// Joins the call type and the numeric service id, for example "method 2 of service 100" or
// "constructor of service 100".
std::string CallSite::to_string() const { return call_type.to_string() + " of service " + std::to_string(instance_id); }

std::string CallSite::debug_string() const {
  return fmt::format("CallSite {{ instance_id: {}, call_type: {} }}", instance_id, call_type.debug_string());
}

pb::tarvel::runtime::CallSite CallSite::to_pb() const {
  pb::tarvel::runtime::CallSite m;
  m.instance_id = instance_id;
  switch (call_type.kind) {
    case CallType::Kind::Constructor: m.call_type = PbCallType::CONSTRUCTOR; break;
    case CallType::Kind::Resume: m.call_type = PbCallType::RESUME; break;
    case CallType::Kind::Method:
      // Only a method call has an id and an interface, so for the other kinds these two fields are
      // left untouched, and from_pb does not read them.
      m.call_type = PbCallType::METHOD;
      m.method_id = call_type.id;
      m.interface = call_type.interface;
      break;
    case CallType::Kind::BeforeTransactions: m.call_type = PbCallType::BEFORE_TRANSACTIONS; break;
    case CallType::Kind::AfterTransactions: m.call_type = PbCallType::AFTER_TRANSACTIONS; break;
  }
  return m;
}

ConvertResult<CallSite> CallSite::from_pb(pb::tarvel::runtime::CallSite message) {
  CallType type;
  switch (message.call_type) {
    // The interface and method id are used for this type alone; values sent along with another
    // call type are dropped.
    case PbCallType::METHOD: type = CallType::method(std::move(message.interface), message.method_id); break;
    case PbCallType::CONSTRUCTOR: type = CallType::constructor(); break;
    case PbCallType::BEFORE_TRANSACTIONS: type = CallType::before_transactions(); break;
    case PbCallType::AFTER_TRANSACTIONS: type = CallType::after_transactions(); break;
    case PbCallType::RESUME: type = CallType::resume(); break;
  }
  return CallSite{message.instance_id, std::move(type)};
}

// ---- ExecutionError ---------------------------------------------------------

ExecutionError ExecutionError::from_panic(std::exception_ptr payload) {
  // The result has the unexpected kind, with whatever text the payload carries as its description.
  // A null pointer or an exception of an unlisted type gives an empty description, not a failure.
  std::string description;
  if (payload) {
    try {
      // An exception_ptr does not reveal its type, so the payload is thrown again and sorted out
      // by the handlers. They are tried in order, which is why the general std::exception handler
      // stands after the specific ones.
      std::rethrow_exception(payload);
    } catch (const Panic& panic) {
      description = panic.message();
    } catch (const char* text) {
      // Building a std::string from a null pointer is undefined, so a thrown null text is turned
      // into an empty description.
      description = text ? text : "";
    } catch (const std::string& text) {
      description = text;
    } catch (const ConvertError& error) {
      description = error.message();
    } catch (const std::exception& error) {
      description = error.what();
    } catch (...) {
    }
  }
  return ExecutionError(ErrorKind::unexpected(), std::move(description));
}

void ExecutionError::set_runtime_id(std::uint32_t id) {
  // Each level of a nested call offers its own runtime id on the way up. The first one set,
  // nearest to the failure, wins and later ones are ignored.
  if (!runtime_id) runtime_id = id;
}

void ExecutionError::set_call_site(CallSite site) {
  // The first site recorded is the innermost call, and sites added later are its callers. If
  // service 1 calls 2, 2 calls 3, and 3 fails with the error passed up unchanged, call_site names
  // 3 and the backtrace holds 2, then 1.
  if (!call_site) {
    call_site = std::move(site);
  } else {
    backtrace.push_back(std::move(site));
  }
}

// Takes the description and backtrace out of the error, which keeps its kind, runtime id and call
// site. Use recombine_with_aux to put the two parts back.
ExecutionErrorAux ExecutionError::split_aux() {
  ExecutionErrorAux aux{std::move(description), std::move(backtrace)};
  // A moved-from string has an unspecified value, so clearing makes sure that the error really is
  // left without these parts.
  description.clear();
  backtrace.clear();
  return aux;
}

// Replaces both fields and does not append, so a description or backtrace that the error holds at
// this moment is lost.
void ExecutionError::recombine_with_aux(ExecutionErrorAux aux) {
  description = std::move(aux.description);
  backtrace = std::move(aux.backtrace);
}

std::string ExecutionError::message() const {
  std::string out = "Execution error with code `" + kind.to_string() + "` occurred";
  // The call site is the more exact place and takes precedence; the runtime is named only when no
  // site is known. A full message reads "Execution error with code `service:3` occurred in method
  // 2 of service 100: text". The backtrace is left to debug_string.
  if (call_site) {
    out += " in " + call_site->to_string();
  } else if (runtime_id) {
    out += " in " + runtime_text(*runtime_id);
  }
  if (!description.empty()) out += ": " + description;
  return out;
}

std::string ExecutionError::debug_string() const {
  std::string out = "Execution error with code `" + kind.to_string() + "` occurred";
  if (!description.empty()) out += ": " + description;
  if (call_site) {
    out += "\nError backtrace (most recent call first):\n";
    // The innermost call gets number 0 and the backtrace continues from 1, right-aligned to four
    // columns. Testing call_site alone is enough for errors filled through set_call_site, which
    // puts nothing into the backtrace before call_site is set.
    out += fmt::format("{:>4}: {}\n", 0, call_site->to_string());
    for (std::size_t i = 0; i < backtrace.size(); ++i) {
      out += fmt::format("{:>4}: {}\n", i + 1, backtrace[i].to_string());
    }
  }
  return out;
}

std::string ExecutionError::debug_struct_string() const {
  std::string sites;
  for (const auto& site : backtrace) {
    // The separator test can look at the joined text because the text of a site is never empty, so
    // an empty string means that no site has been added yet.
    if (!sites.empty()) sites += ", ";
    sites += site.debug_string();
  }
  // Shows every field, unlike debug_string, which is laid out for reading. A runtime id of 1
  // prints as Some(1) and a missing one as None.
  return fmt::format("ExecutionError {{ kind: {}, description: {}, runtime_id: {}, call_site: {}, backtrace: [{}] }}",
                     kind.debug_string(), debug_quoted(description),
                     runtime_id ? fmt::format("Some({})", *runtime_id) : std::string("None"),
                     call_site ? "Some(" + call_site->debug_string() + ")" : std::string("None"), sites);
}

pb::tarvel::runtime::ExecutionError ExecutionError::to_pb() const {
  pb::tarvel::runtime::ExecutionError m;
  switch (kind.type) {
    case ErrorKind::Type::Unexpected: m.kind = PbKind::UNEXPECTED; break;
    case ErrorKind::Type::Common: m.kind = PbKind::COMMON; break;
    case ErrorKind::Type::Core: m.kind = PbKind::CORE; break;
    case ErrorKind::Type::Runtime: m.kind = PbKind::RUNTIME; break;
    case ErrorKind::Type::Service: m.kind = PbKind::SERVICE; break;
  }
  // from_pb rejects an unexpected error whose code is not zero, so zero is written here whatever
  // kind.code holds.
  m.code = kind.type == ErrorKind::Type::Unexpected ? 0 : kind.code;
  m.description = description;
  if (runtime_id) {
    m.runtime = *runtime_id;
  } else {
    // Absence is stated with an Empty marker and not by leaving the field unset, because from_pb
    // refuses a message in which neither alternative was chosen. The call info below follows the
    // same rule.
    m.runtime = pb::google::protobuf::Empty{};
  }
  if (call_site) {
    m.call_info = tarvel_proto::to_pb(*call_site);
  } else {
    m.call_info = pb::google::protobuf::Empty{};
  }
  return m;
}

ConvertResult<ExecutionError> ExecutionError::from_pb(pb::tarvel::runtime::ExecutionError message) {
  // The code must fit one byte and is tested before the cast. Without the test 256 would be
  // narrowed to 0 and accepted as a different code.
  if (message.code > 255) return std::unexpected(ConvertError("out of range integral type conversion attempted"));
  const auto code = static_cast<std::uint8_t>(message.code);
  ErrorKind kind;
  switch (message.kind) {
    case PbKind::UNEXPECTED:
      if (code != 0) return std::unexpected(ConvertError("Error code for panic should be zero"));
      kind = ErrorKind::unexpected();
      break;
    case PbKind::CORE: kind = ErrorKind::core(code); break;
    case PbKind::RUNTIME: kind = ErrorKind::runtime(code); break;
    case PbKind::SERVICE: kind = ErrorKind::service(code); break;
    case PbKind::COMMON: kind = ErrorKind::common(code); break;
  }
  // The monostate alternative means that the sender set neither an id nor the Empty marker. Such a
  // message is malformed, while an Empty marker is accepted and leaves runtime_id without a value.
  if (std::holds_alternative<std::monostate>(message.runtime)) {
    return std::unexpected(ConvertError("No runtime info or no_runtime_id marker"));
  }
  if (std::holds_alternative<std::monostate>(message.call_info)) {
    return std::unexpected(ConvertError("No call site info or no_call_site marker"));
  }
  ExecutionError error(kind, std::move(message.description));
  if (auto* id = std::get_if<std::uint32_t>(&message.runtime)) error.runtime_id = *id;
  if (auto* site = std::get_if<pb::tarvel::runtime::CallSite>(&message.call_info)) {
    // A site that is present but unreadable fails the whole conversion; it is not treated as a
    // missing site.
    auto converted = tarvel_proto::from_pb<CallSite>(std::move(*site));
    if (!converted) return std::unexpected(converted.error());
    error.call_site = std::move(*converted);
  }
  auto backtrace = sites_from_pb(std::move(message.backtrace));
  if (!backtrace) return std::unexpected(backtrace.error());
  error.backtrace = std::move(*backtrace);
  return error;
}

// Carries the two parts that split_aux takes from an error, so they can be stored or sent apart
// from it.
pb::tarvel::runtime::ExecutionErrorAux ExecutionErrorAux::to_pb() const {
  pb::tarvel::runtime::ExecutionErrorAux m;
  m.description = description;
  m.backtrace = sites_to_pb(backtrace);
  return m;
}

ConvertResult<ExecutionErrorAux> ExecutionErrorAux::from_pb(pb::tarvel::runtime::ExecutionErrorAux message) {
  auto backtrace = sites_from_pb(std::move(message.backtrace));
  if (!backtrace) return std::unexpected(backtrace.error());
  return ExecutionErrorAux{std::move(message.description), std::move(*backtrace)};
}

pb::tarvel::runtime::ExecutionStatus ExecutionStatus::to_pb() const {
  pb::tarvel::runtime::ExecutionStatus m;
  if (result) {
    // Success has no data of its own, so an Empty marker stands for it in the message.
    m.result = pb::google::protobuf::Empty{};
  } else {
    m.result = tarvel_proto::to_pb(result.error());
  }
  return m;
}

ConvertResult<ExecutionStatus> ExecutionStatus::from_pb(pb::tarvel::runtime::ExecutionStatus message) {
  if (auto* error = std::get_if<pb::tarvel::runtime::ExecutionError>(&message.result)) {
    auto converted = tarvel_proto::from_pb<ExecutionError>(std::move(*error));
    // Two levels of failure are kept apart. A message that cannot be read fails the conversion
    // itself, while a readable error is returned as a valid status whose result is that error.
    if (!converted) return std::unexpected(converted.error());
    return ExecutionStatus{std::unexpected(std::move(*converted))};
  }
  return ExecutionStatus{};
}

// ---- Error enumerations ---------------------------------------------------------

std::string_view to_string(CoreError error) {
  // The switch has no default label, which lets the compiler warn when a new enumerator is added
  // without a text. The empty string after it is reached only by a value outside the enumeration.
  switch (error) {
    case CoreError::IncorrectRuntime: return "Runtime identifier is incorrect in this context.";
    case CoreError::UnknownArtifactId: return "Artifact identifier is unknown.";
    case CoreError::ArtifactAlreadyDeployed: return "Artifact with the given identifier is already deployed.";
    case CoreError::ArtifactNotDeployed: return "Artifact with the given identifier is not deployed.";
    case CoreError::ServiceNameExists: return "Specified service name is already used.";
    case CoreError::ServiceIdExists: return "Specified service identifier is already used.";
    case CoreError::ServiceNotActive: return "Specified service is not active.";
    case CoreError::IncorrectInstanceId: return "Suitable runtime for the given service instance ID is not found.";
    case CoreError::StackOverflow: return "Maximum depth of the call stack has been reached.";
    case CoreError::ServicePending: return "Service instance is already transitioning to a new status.";
    case CoreError::InvalidServiceTransition:
      return "Requested service transition is invalid given the current service status.";
    case CoreError::CannotUpgradeService:
      return "The artifact to migrate the service to is not a newer version of the current service artifact.";
    case CoreError::NoMigration:
      return "Attempt to rollback or flush migration for a service which has no pending migration.";
    case CoreError::CannotResumeService:
      return "An attempt to resume the service instance with the wrong artifact. The specified artifact has a "
             "different name or an inappropriate version.";
    case CoreError::IncorrectCall:
      return "Incorrect call handler: an inner call has returned an error, but it was not propagated.";
    case CoreError::CannotUnloadArtifact: return "Cannot unload artifact.";
  }
  return "";
}

// Gives the bare enumerator name for debug output, in contrast to the full sentence from
// to_string.
std::string_view debug_string(CoreError error) {
  switch (error) {
    case CoreError::IncorrectRuntime: return "IncorrectRuntime";
    case CoreError::UnknownArtifactId: return "UnknownArtifactId";
    case CoreError::ArtifactAlreadyDeployed: return "ArtifactAlreadyDeployed";
    case CoreError::ArtifactNotDeployed: return "ArtifactNotDeployed";
    case CoreError::ServiceNameExists: return "ServiceNameExists";
    case CoreError::ServiceIdExists: return "ServiceIdExists";
    case CoreError::ServiceNotActive: return "ServiceNotActive";
    case CoreError::IncorrectInstanceId: return "IncorrectInstanceId";
    case CoreError::StackOverflow: return "StackOverflow";
    case CoreError::ServicePending: return "ServicePending";
    case CoreError::InvalidServiceTransition: return "InvalidServiceTransition";
    case CoreError::CannotUpgradeService: return "CannotUpgradeService";
    case CoreError::NoMigration: return "NoMigration";
    case CoreError::CannotResumeService: return "CannotResumeService";
    case CoreError::IncorrectCall: return "IncorrectCall";
    case CoreError::CannotUnloadArtifact: return "CannotUnloadArtifact";
  }
  return "";
}

std::string_view to_string(CommonError error) {
  switch (error) {
    case CommonError::InterfaceAbsent: return "The interface is absent in the service.";
    case CommonError::MethodAbsent: return "The method is absent in the service.";
    case CommonError::CallerNotAuthorized: return "This caller is not authorized to call this method.";
    case CommonError::MalformedArguments: return "Malformed arguments for calling a service interface method.";
    case CommonError::RemovedMethod: return "Method with provided ID existed in the past, but now is removed.";
    case CommonError::TransitionNotSupported:
      return "Transition between the provided service states is not supported by the runtime.";
  }
  return "";
}

std::string_view debug_string(CommonError error) {
  switch (error) {
    case CommonError::InterfaceAbsent: return "InterfaceAbsent";
    case CommonError::MethodAbsent: return "MethodAbsent";
    case CommonError::CallerNotAuthorized: return "CallerNotAuthorized";
    case CommonError::MalformedArguments: return "MalformedArguments";
    case CommonError::RemovedMethod: return "RemovedMethod";
    case CommonError::TransitionNotSupported: return "TransitionNotSupported";
  }
  return "";
}

ExecutionError stack_overflow(std::uint64_t max_depth) {
  // Replaces the general sentence for this error with one that also shows the given depth.
  return with_description(CoreError::StackOverflow,
                          "Maximum depth of call stack (" + std::to_string(max_depth) + ") has been reached.");
}

ExecutionError malformed_arguments(const ConvertError& error) {
  // Keeps the general sentence and adds the conversion failure after it, so the caller learns
  // which part of the arguments could not be read.
  return with_description(CommonError::MalformedArguments,
                          "Malformed arguments for calling a service interface method: " + error.message());
}

// ---- JSON -----------------------------------------------------------------

void to_json(nlohmann::ordered_json& json, const CallSite& value) {
  // An ordered_json keeps the order of insertion, so the order of the assignments below is the
  // order of the keys in the output.
  json = nlohmann::ordered_json::object();
  json["instance_id"] = value.instance_id;
  switch (value.call_type.kind) {
    case CallType::Kind::Constructor: json["call_type"] = "constructor"; break;
    case CallType::Kind::Resume: json["call_type"] = "resume"; break;
    case CallType::Kind::Method:
      json["call_type"] = "method";
      // An empty interface name is left out of the object, whereas method_id is written for every
      // method call, even when it is 0.
      if (!value.call_type.interface.empty()) json["interface"] = value.call_type.interface;
      json["method_id"] = value.call_type.id;
      break;
    case CallType::Kind::BeforeTransactions: json["call_type"] = "before_transactions"; break;
    case CallType::Kind::AfterTransactions: json["call_type"] = "after_transactions"; break;
  }
}

void to_json(nlohmann::ordered_json& json, const ExecutionError& value) {
  json = nlohmann::ordered_json::object();
  // Type is the one key that is always present. Empty or missing parts are omitted and not written
  // as null, and an unexpected error has no code key because its code carries no meaning.
  json["type"] = json_type(value.kind.type);
  if (!value.description.empty()) json["description"] = value.description;
  if (value.kind.type != ErrorKind::Type::Unexpected) json["code"] = value.kind.code;
  if (value.runtime_id) json["runtime_id"] = *value.runtime_id;
  if (value.call_site) json["call_site"] = *value.call_site;
  if (!value.backtrace.empty()) json["backtrace"] = value.backtrace;
}

void to_json(nlohmann::ordered_json& json, const ExecutionStatus& value) {
  if (value.result) {
    // The inner pair starts with a string, so the library reads the list as an object with one key
    // and not as an array. A failure is written as the error itself, and readers can tell the two
    // apart by type, since no error type is called "success".
    json = nlohmann::ordered_json{{"type", "success"}};
  } else {
    to_json(json, value.result.error());
  }
}

}  // namespace tarvel
