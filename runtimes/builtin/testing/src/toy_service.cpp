/*
 * Implements a service whose behaviour a test can steer and observe. Calls enter through `call`,
 * and a shared dispatcher selects the handler by interface and method id. Hooks and configuration
 * methods write to the journal, whereas `increment` changes stored data and `raise` ends in the
 * failure its argument names. The journal and the optional callbacks are reached through one
 * shared `ToyHooks`, so entries from all instances of a factory land in the same journal. A
 * second, bare service covers the case of having no interfaces.
 */
#include "tarvel_builtin_testing/toy_service.h"

#include <stdexcept>
#include <string_view>

#include "tarvel_base/panic.h"
#include "tarvel_builtin/api.h"
#include "tarvel_crypto/hex.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/error.h"
#include "tarvel_proto/field_table.h"

namespace pb::tarvel_toy {

// Field number 1 and the message name have to match the "toy.proto" text returned by
// `ToyFactory::artifact_protobuf_spec`. The description is built once, on first use.
const tarvel_proto::MessageInfo& Increment::pb_info() {
  static const auto info =
      tarvel_proto::make_message<Increment>("tarvel_toy.Increment", {tarvel_proto::field<&Increment::by>(1, "by")});
  return info;
}

}  // namespace pb::tarvel_toy

namespace tarvel_builtin_testing {
namespace {

namespace mdb = tarvel_merkledb;
using tarvel::CallResult;

// Both interfaces number their methods from 0, so an id means nothing without its interface: 0 is
// `increment` in the first and `verify_config` in the second.
const tarvel_builtin::ServiceDispatcher<ToyService>& toy_dispatcher() {
  static const tarvel_builtin::ServiceDispatcher<ToyService> dispatcher(
      tarvel_builtin::Interface<ToyService>("")
          .method<&ToyService::increment>(0)
          .method<&ToyService::raise>(1),
      tarvel_builtin::Interface<ToyService>(std::string(tarvel_builtin::CONFIGURE_INTERFACE_NAME))
          .method<&ToyService::verify_config>(0)
          .method<&ToyService::apply_config>(1));
  return dispatcher;
}

// Gives the `<id>:<name>` part of a journal entry, such as "7:toy" for the default instance.
std::string descriptor(const tarvel::ExecutionContext& context) { return context.instance().to_string(); }

// Can be initialized like any other service, so a test can start it and then see its calls fail in
// the dispatcher.
class BareService final : public tarvel_builtin::Service {
 public:
  CallResult initialize(tarvel::ExecutionContext&, std::vector<std::uint8_t>) override { return {}; }
  void wire_api(tarvel_builtin::ServiceApiBuilder&) override {}
  std::string debug_string() const override { return "BareService"; }
  CallResult call(tarvel::ExecutionContext& context, std::uint32_t method_id,
                  tarvel_crypto::ByteSpan arguments) override {
    // Built on the first call and shared by all instances of this class.
    static const auto dispatcher = tarvel_builtin::ServiceDispatcher<BareService>::without_interfaces();
    return dispatcher.call(*this, context, method_id, arguments);
  }
};

}  // namespace

// Parameters 0x01 0x20 for the default instance give "initialize 7:toy 0120". With no parameters
// the entry ends in a space, which an exact comparison must include.
CallResult ToyService::initialize(tarvel::ExecutionContext& context, std::vector<std::uint8_t> parameters) {
  record("initialize " + descriptor(context) + " " + tarvel_crypto::hex_encode(parameters));
  return {};
}

// The parameters are ignored and, unlike those of `initialize`, do not show up in the journal.
CallResult ToyService::resume(tarvel::ExecutionContext& context, std::vector<std::uint8_t>) {
  record("resume " + descriptor(context));
  return {};
}

CallResult ToyService::before_transactions(tarvel::ExecutionContext& context) {
  record("before_transactions " + std::to_string(context.instance().id));
  return {};
}

CallResult ToyService::after_transactions(tarvel::ExecutionContext& context) {
  record("after_transactions " + std::to_string(context.instance().id));
  return {};
}

// The entry is recorded before the callback runs, so it is there even when the callback throws.
void ToyService::after_commit(tarvel_builtin::AfterCommitContext& context) {
  const auto& validator = context.validator_id();
  record("after_commit " + context.instance().to_string() +
         " validator=" + (validator ? std::to_string(validator->value) : std::string("none")) +
         " broadcaster=" + (context.broadcaster() ? "yes" : "no") +
         " supervisor=" + (context.supervisor_extensions() ? "yes" : "no"));
  if (hooks_->after_commit) hooks_->after_commit(context);
}

// The runtime wires every running service each time it republishes endpoints, so this entry can
// appear again because some other service changed.
void ToyService::wire_api(tarvel_builtin::ServiceApiBuilder& builder) {
  const auto& instance = builder.public_scope().data().instance;
  record("wire_api " + instance.to_string());
  if (hooks_->root_path) builder.with_root_path(*hooks_->root_path);
  if (hooks_->wire_api) hooks_->wire_api(builder);
}

CallResult ToyService::call(tarvel::ExecutionContext& context, std::uint32_t method_id,
                            tarvel_crypto::ByteSpan arguments) {
  return toy_dispatcher().call(*this, context, method_id, arguments);
}

CallResult ToyService::increment(tarvel::ExecutionContext& context, Increment argument) {
  // Refused before the counter is opened, so a failed call leaves the stored data untouched.
  if (argument.by == 0) {
    return std::unexpected(tarvel::ExecutionError(tarvel::ErrorKind::service(0), "Zero increment"));
  }
  auto counter = mdb::get_proof_entry<std::uint64_t>(context.service_data(), mdb::IndexAddress("counter"));
  // A missing entry counts as 0: adding 5 and then 3 stores 5 and then 8. The sum is unsigned and
  // wraps around past the 64-bit maximum.
  counter.set(counter.get().value_or(0) + argument.by);
  return {};
}

// Each branch leaves by a different kind of exception, which lets a test see how the guarded call
// reports each of them.
CallResult ToyService::raise(tarvel::ExecutionContext&, std::vector<std::uint8_t> argument) {
  const std::string text(argument.begin(), argument.end());
  // Cuts the prefix off, so "panic:boom" panics with "boom"; a bare "panic:" gives an empty
  // message.
  const auto after = [&text](std::string_view prefix) { return text.substr(prefix.size()); };
  if (text.starts_with("runtime_error:")) throw std::runtime_error(after("runtime_error:"));
  if (text.starts_with("panic:")) tarvel::panic(after("panic:"));
  // Needs an exact match, so "integer" succeeds. The thrown value does not derive from
  // `std::exception`, so a handler for that type does not catch it.
  if (text == "int") throw 7;
  if (text.starts_with("storage:")) throw tarvel_merkledb::StorageError(after("storage:"));
  return {};
}

// Accepts any bytes without decoding them, so a test can pass an arbitrary configuration.
CallResult ToyService::verify_config(tarvel::ExecutionContext& context, std::vector<std::uint8_t>) {
  record("verify_config " + std::to_string(context.instance().id));
  return {};
}

CallResult ToyService::apply_config(tarvel::ExecutionContext& context, std::vector<std::uint8_t>) {
  record("apply_config " + std::to_string(context.instance().id));
  return {};
}

// The second list holds the includes. `ProtoSources::from_artifacts` drops an include only if it
// equals a core file, and otherwise lists it after "toy.proto".
tarvel_builtin::ArtifactProtobufSpec ToyFactory::artifact_protobuf_spec() const {
  return tarvel_builtin::ArtifactProtobufSpec(
      {{"toy.proto", "syntax = \"proto3\";\n\npackage tarvel_toy;\n\nmessage Increment { uint64 by = 1; }\n"}},
      {{"tarvel/crypto/types.proto", "syntax = \"proto3\";\n"}});
}

// Defined here rather than in the header because `BareService` is local to this source file.
std::unique_ptr<tarvel_builtin::Service> BareFactory::create_instance() const {
  return std::make_unique<BareService>();
}

}  // namespace tarvel_builtin_testing
