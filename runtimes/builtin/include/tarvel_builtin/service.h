#pragma once
// Services compiled into the node and the factories that make them.
//
// A `Service` is one running instance: the service runtime calls its
// constructor, its block hooks and its methods, always from the thread that
// executes and commits blocks, so a service needs no lock for state it does
// not share with its HTTP handlers. Its methods are grouped into interfaces
// named by text (the empty name is the service's own interface) and called
// by numeric id with protocol-buffer argument bytes; `Interface` and
// `ServiceDispatcher` turn such a call into a call of a typed member
// function.
//
// An artifact the runtime can run is one `ArtifactFactory` object: it names
// the artifact, lists its protocol-buffer sources, makes service objects and
// answers data migration requests. Services without data migrations write a
// `ServiceFactory` and register it wrapped in `WithoutMigrations`.
//
// Call stubs turn a method call into something sent later: a transaction
// signed by a key pair (`generic_call` below) or a transaction broadcast by
// a service ("tarvel_builtin/broadcast.h"); `GenericCall` is what stubs are
// written against.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvel/messages.h"
#include "tarvel/runtime/error.h"
#include "tarvel/runtime/execution_context.h"
#include "tarvel/runtime/migrations.h"
#include "tarvel/runtime/runtime.h"
#include "tarvel/runtime/types.h"
#include "tarvel_crypto/bytes.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/record_values.h"
#include "tarvel_merkledb/values.h"

namespace tarvel_builtin {

class AfterCommitContext;
class ServiceApiBuilder;

using tarvel::CallResult;
using tarvel::ExecutionContext;
using tarvel::MethodDescriptor;

// The interface name under which the supervisor reconfigures a service:
// method 0 checks a configuration (`verify_config`), method 1 applies it
// (`apply_config`).
inline constexpr std::string_view CONFIGURE_INTERFACE_NAME = "tarvel.Configure";

// One running service instance. Only `initialize`, `wire_api`,
// `debug_string` and `call` must be written; the other slots have the
// bodies described. Every slot runs on the block thread; the runtime turns
// exceptions thrown from the first four and from `call` into failed calls
// (a storage failure excepted), while an exception from `after_commit`
// stops the node.
class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  virtual ~Service() = default;

  // The constructor of a new instance: writes its initial data through
  // `context` from the constructor argument bytes.
  virtual CallResult initialize(ExecutionContext& context, std::vector<std::uint8_t> parameters) = 0;
  // Resuming a stopped or frozen instance; succeeds whatever the bytes.
  virtual CallResult resume(ExecutionContext& context, std::vector<std::uint8_t> parameters);
  // Before and after the transactions of every block; succeed.
  virtual CallResult before_transactions(ExecutionContext& context);
  virtual CallResult after_transactions(ExecutionContext& context);
  // After every committed block but the genesis block; does nothing.
  virtual void after_commit(AfterCommitContext& context);
  // Registers the instance's HTTP endpoints on `builder`.
  virtual void wire_api(ServiceApiBuilder& builder) = 0;
  // For logs and debug forms.
  virtual std::string debug_string() const = 0;
  // Method `method_id` of the interface the context names, with the
  // argument bytes (usually through a `ServiceDispatcher`).
  virtual CallResult call(ExecutionContext& context, std::uint32_t method_id,
                          tarvel_crypto::ByteSpan arguments) = 0;
};

namespace detail {
template <typename F>
struct MethodTraits;
template <typename S, typename A>
struct MethodTraits<CallResult (S::*)(ExecutionContext&, A)> {
  using Service = S;
  using Argument = std::remove_cvref_t<A>;
};
}  // namespace detail

// The methods of one interface of service type S: each a member function
// `CallResult S::m(ExecutionContext&, A)` under a method id, its argument
// read from the call's bytes as A's stored form (the protocol-buffer bytes
// of a record; the bytes themselves for `std::vector<std::uint8_t>`).
// Build it once per service type (a function-local static) and share it.
template <typename S>
class Interface {
 public:
  using Handler = CallResult (*)(S&, ExecutionContext&, tarvel_crypto::ByteSpan);

  // An interface named `name` ("" for the service's own) without methods.
  explicit Interface(std::string name = {}) : name_(std::move(name)) {}

  const std::string& name() const noexcept { return name_; }

  // Adds member function `Method` as method `id`; an id given before is
  // replaced.
  template <auto Method>
    requires std::same_as<typename detail::MethodTraits<decltype(Method)>::Service, S>
  Interface&& method(std::uint32_t id) && {
    return std::move(add(id, &invoke<Method>));
  }
  template <auto Method>
    requires std::same_as<typename detail::MethodTraits<decltype(Method)>::Service, S>
  Interface& method(std::uint32_t id) & {
    return add(id, &invoke<Method>);
  }

  // Looks the method up first, then decodes: an unknown id is common error
  // 1 whatever the bytes; bytes that do not decode are common error 3 with
  // the decoder's text; otherwise the method's own result.
  CallResult dispatch(S& service, ExecutionContext& context, std::uint32_t method_id,
                      tarvel_crypto::ByteSpan arguments) const {
    const auto it = std::lower_bound(methods_.begin(), methods_.end(), method_id,
                                     [](const auto& entry, std::uint32_t id) { return entry.first < id; });
    if (it == methods_.end() || it->first != method_id) {
      return std::unexpected(tarvel::to_execution_error(tarvel::CommonError::MethodAbsent));
    }
    return it->second(service, context, arguments);
  }

 private:
  Interface& add(std::uint32_t id, Handler handler) {
    const auto it = std::lower_bound(methods_.begin(), methods_.end(), id,
                                     [](const auto& entry, std::uint32_t key) { return entry.first < key; });
    if (it != methods_.end() && it->first == id) {
      it->second = handler;
    } else {
      methods_.insert(it, {id, handler});
    }
    return *this;
  }

  template <auto Method>
  static CallResult invoke(S& service, ExecutionContext& context, tarvel_crypto::ByteSpan arguments) {
    using A = typename detail::MethodTraits<decltype(Method)>::Argument;
    auto argument = tarvel_merkledb::from_bytes<A>(arguments);
    if (!argument) return std::unexpected(tarvel::malformed_arguments(tarvel_proto::ConvertError(argument.error().text)));
    return (service.*Method)(context, std::move(*argument));
  }

  std::string name_;
  // Sorted by id.
  std::vector<std::pair<std::uint32_t, Handler>> methods_;
};

// Routes a call of service type S by the context's interface name: "" to
// the service's own interface, "tarvel.Configure" to its configuration
// interface; a name without an interface here (any other name, or one of
// these two that the service does not offer) is common error 0.
template <typename S>
class ServiceDispatcher {
 public:
  // A service without interfaces: every call fails with common error 0.
  ServiceDispatcher() = default;
  explicit ServiceDispatcher(Interface<S> own, std::optional<Interface<S>> configure = std::nullopt)
      : own_(std::move(own)), configure_(std::move(configure)) {}

  static ServiceDispatcher without_interfaces() { return ServiceDispatcher(); }

  CallResult call(S& service, ExecutionContext& context, std::uint32_t method_id,
                  tarvel_crypto::ByteSpan arguments) const {
    const std::string_view name = context.interface_name();
    const Interface<S>* target = nullptr;
    if (name.empty()) {
      target = own_ ? &*own_ : nullptr;
    } else if (name == CONFIGURE_INTERFACE_NAME) {
      target = configure_ ? &*configure_ : nullptr;
    }
    if (!target) return std::unexpected(tarvel::to_execution_error(tarvel::CommonError::InterfaceAbsent));
    return target->dispatch(service, context, method_id, arguments);
  }

 private:
  std::optional<Interface<S>> own_;
  std::optional<Interface<S>> configure_;
};

// One protocol-buffer source file: its path as an import names it and its
// whole text.
struct ProtoSourceFile {
  std::string name{};
  std::string content{};

  ProtoSourceFile() = default;
  ProtoSourceFile(std::string_view name, std::string_view content) : name(name), content(content) {}

  bool operator==(const ProtoSourceFile&) const = default;
};

// The protocol-buffer sources of one artifact: its own files and the files
// of other components they import.
struct ArtifactProtobufSpec {
  std::vector<ProtoSourceFile> sources{};
  std::vector<ProtoSourceFile> includes{};

  ArtifactProtobufSpec() = default;
  // Both lists from (name, content) pairs, in the given order.
  ArtifactProtobufSpec(const std::vector<std::pair<std::string_view, std::string_view>>& sources,
                       const std::vector<std::pair<std::string_view, std::string_view>>& includes);

  bool operator==(const ArtifactProtobufSpec&) const = default;
};

// The data migration scripts of an artifact.
class MigrateData {
 public:
  virtual ~MigrateData() = default;
  // The scripts that bring data of `start_version` to this artifact's
  // version, in order, or the refusal.
  virtual std::expected<std::vector<tarvel::MigrationScript>, tarvel::InitMigrationError> migration_scripts(
      const tarvel::Version& start_version) const = 0;
};

// What makes the service objects of one artifact. Calls come from the block
// thread only.
class ServiceFactory {
 public:
  virtual ~ServiceFactory() = default;
  // The artifact, with runtime id 0.
  virtual tarvel::ArtifactId artifact_id() const = 0;
  virtual ArtifactProtobufSpec artifact_protobuf_spec() const = 0;
  // A new service object, owned by the caller.
  virtual std::unique_ptr<Service> create_instance() const = 0;
  virtual std::string debug_string() const = 0;
};

// One object per artifact of the runtime: the artifact's factory and its
// data migrations.
class ArtifactFactory : public MigrateData, public ServiceFactory {};

// Hashes an artifact id as its equality sees it: build metadata of the
// version is left out.
struct ArtifactIdHash {
  std::size_t operator()(const tarvel::ArtifactId& id) const noexcept;
};

// The artifact factory of a service factory T whose artifact has no data
// migrations: every migration request, from whatever version, is refused
// with "Data migrations are not supported by the artifact".
template <std::derived_from<ServiceFactory> T>
class WithoutMigrations final : public ArtifactFactory {
 public:
  explicit WithoutMigrations(T factory) : factory_(std::move(factory)) {}

  const T& factory() const noexcept { return factory_; }

  std::expected<std::vector<tarvel::MigrationScript>, tarvel::InitMigrationError> migration_scripts(
      const tarvel::Version&) const override {
    return std::unexpected(tarvel::InitMigrationError{tarvel::InitMigrationError::Unsupported{}});
  }
  tarvel::ArtifactId artifact_id() const override { return factory_.artifact_id(); }
  ArtifactProtobufSpec artifact_protobuf_spec() const override { return factory_.artifact_protobuf_spec(); }
  std::unique_ptr<Service> create_instance() const override { return factory_.create_instance(); }
  // "WithoutMigrations(" + T's debug text + ")".
  std::string debug_string() const override { return "WithoutMigrations(" + factory_.debug_string() + ")"; }

 private:
  T factory_;
};

// The transaction calling `method` of service `instance_id` with the
// argument bytes, signed by `keys`. Only a service's own interface can be
// called by transactions: a named interface stops with "Creating
// transactions with non-default interface is not yet supported".
tarvel::Verified<tarvel::AnyTx> generic_call(const tarvel_crypto::KeyPair& keys, tarvel::InstanceId instance_id,
                                             const MethodDescriptor& method, std::vector<std::uint8_t> arguments);

// A call stub's target: something that, given its context values (none for
// a broadcaster, the instance id for a key pair), a method and the argument
// bytes, makes the call with `generic_call`. Stubs are templates over it.
template <typename T, typename... Context>
concept GenericCall = requires(const T& caller, Context... context, MethodDescriptor method,
                               std::vector<std::uint8_t> arguments) {
  generic_call(caller, context..., method, std::move(arguments));
};

}  // namespace tarvel_builtin
