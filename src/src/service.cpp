/*
 * Executes the service's calls: call() hands a method number and its argument bytes to the
 * dispatcher, which picks the member function to run. Each transaction opens the schema over the
 * context's storage, checks the caller, then the stored state, and writes last, so a returned
 * error leaves nothing written by that call. Expected refusals come back as errors, while broken
 * storage or a missing transaction hash panics. initialize and apply_config store the
 * configuration that check_admin later reads, so it has to be in place before an authored call
 * needs administrator rights.
 */
#include "vask/service.h"

#include <algorithm>
#include <utility>

#include "tarvel_base/panic.h"
#include "tarvel_builtin/api.h"
#include "tarvel_crypto/proto.h"
#include "vask/api.h"
#include "vask/proto/service.h"

namespace vask {

namespace {

using Caller = tarvel::Caller;

const tarvel_builtin::ServiceDispatcher<VaskService>& dispatcher() {
  // Built once, on first use, and shared by all calls. The configuration methods are bound to the
  // fixed numbers 0 and 1 under their own interface name, so they can't collide with the numbers
  // of the service's own transactions.
  static const tarvel_builtin::ServiceDispatcher<VaskService> instance(
      tarvel_builtin::Interface<VaskService>("")
          .method<&VaskService::add_user>(method::ADD_USER)
          .method<&VaskService::upload>(method::UPLOAD)
          .method<&VaskService::remove_user>(method::REMOVE_USER)
          .method<&VaskService::set_privileges>(method::SET_PRIVILEGES),
      tarvel_builtin::Interface<VaskService>(std::string(tarvel_builtin::CONFIGURE_INTERFACE_NAME))
          .method<&VaskService::verify_config>(0)
          .method<&VaskService::apply_config>(1));
  return instance;
}

tarvel::ExecutionError error(Error code) { return tarvel::to_execution_error(code); }

// The stored configuration; its absence is broken storage.
Config stored_config(const Schema<tarvel_merkledb::Fork*>& schema) {
  auto config = schema.config.get();
  if (!config) detail::no_config_stop();
  return std::move(*config);
}

// For a transaction caller whose author is no administrator: `NotAdmin`.
CallResult check_admin(const ExecutionContext& context, const Schema<tarvel_merkledb::Fork*>& schema) {
  const auto author = context.caller().author();
  // Without an author the check passes before the configuration is read. With one, the key must be
  // in the list, so an empty list refuses every author.
  if (!author) return {};
  const auto config = stored_config(schema);
  if (std::find(config.admins.begin(), config.admins.end(), *author) == config.admins.end()) {
    return std::unexpected(error(Error::NotAdmin));
  }
  return {};
}

}  // namespace

CallResult VaskService::initialize(ExecutionContext& context, std::vector<std::uint8_t> parameters) {
  auto config = tarvel_merkledb::from_bytes<Config>(parameters);
  // Undecodable parameters are reported with the decoder's text, and nothing is stored.
  if (!config) return std::unexpected(tarvel::malformed_arguments(tarvel_proto::ConvertError(config.error().text)));
  open_schema(context.service_data()).config.set(std::move(*config));
  return {};
}

void VaskService::wire_api(tarvel_builtin::ServiceApiBuilder& builder) { VaskApi::wire(builder); }

CallResult VaskService::call(ExecutionContext& context, std::uint32_t method_id, tarvel_crypto::ByteSpan arguments) {
  return dispatcher().call(*this, context, method_id, arguments);
}

CallResult VaskService::add_user(ExecutionContext& context, NewUser argument) {
  const auto author = context.caller().author();
  // An authored call can register only its own key; a call without an author may register any key.
  if (author && *author != argument.public_key) return std::unexpected(error(Error::SignerNotNewUser));
  auto schema = open_schema(context.service_data());
  if (schema.users.contains(argument.public_key)) return std::unexpected(error(Error::UserAlreadyExists));
  // A new user starts with an empty privilege list; privileges are granted separately through
  // set_privileges.
  schema.add_user(User{std::move(argument.name), argument.public_key, {}, std::move(argument.email)});
  return {};
}

CallResult VaskService::upload(ExecutionContext& context, DocumentInfo argument) {
  auto schema = open_schema(context.service_data());
  if (const auto author = context.caller().author()) {
    // The order of the checks decides which error is seen: an author without the privilege who
    // sends an already stored document gets NoUploadPrivilege, not DocumentAlreadyExists.
    if (!schema.can_upload(*author)) return std::unexpected(error(Error::NoUploadPrivilege));
    // Without this check anyone allowed to upload could register documents
    // in another key's name.
    if (*author != argument.author) return std::unexpected(error(Error::SignerNotAuthor));
  }
  if (schema.documents.contains(argument.content_hash)) return std::unexpected(error(Error::DocumentAlreadyExists));
  const auto& tx_hash = context.transaction_hash();
  if (!tx_hash) tarvel::panic("Not a transaction");
  // Copied out first because the next call moves from argument, and the order in which its
  // arguments are evaluated is unspecified.
  const auto key = argument.content_hash;
  schema.documents.put(key, Document{std::move(argument), *tx_hash});
  return {};
}

CallResult VaskService::remove_user(ExecutionContext& context, RemoveUser argument) {
  auto schema = open_schema(context.service_data());
  // Checked before the lookup, so an author who is no administrator gets NotAdmin whether or not
  // the user exists.
  if (auto admin = check_admin(context, schema); !admin) return admin;
  if (!schema.users.contains(argument.public_key)) return std::unexpected(error(Error::UserDoesNotExist));
  // Only the user entry goes; documents are kept under their content hash and are not touched.
  schema.users.remove(argument.public_key);
  return {};
}

CallResult VaskService::set_privileges(ExecutionContext& context, SetPrivileges argument) {
  auto schema = open_schema(context.service_data());
  if (auto admin = check_admin(context, schema); !admin) return admin;
  if (!schema.users.contains(argument.public_key)) return std::unexpected(error(Error::UserDoesNotExist));
  schema.set_privileges(argument.public_key, std::move(argument.privileges));
  return {};
}

CallResult VaskService::verify_config(ExecutionContext&, Config) { return {}; }

CallResult VaskService::apply_config(ExecutionContext& context, Config config) {
  // Replaces the whole value, with no merging: an administrator left out of the new list fails
  // check_admin from the next call on.
  open_schema(context.service_data()).config.set(std::move(config));
  return {};
}

tarvel::ArtifactId VaskFactory::artifact_id() const {
  // Name and version are constants built into the program, so a failure here is a programming
  // error and panics.
  auto version = tarvel::Version::parse(ARTIFACT_VERSION);
  if (!version) tarvel::panic("Cannot parse artifact version");
  auto id = tarvel::ArtifactId::create(tarvel::RuntimeIdentifier::Tarvel, std::string(ARTIFACT_NAME), *version);
  if (!id) tarvel::panic("Invalid artifact identifier");
  return std::move(*id);
}

tarvel_builtin::ArtifactProtobufSpec VaskFactory::artifact_protobuf_spec() const {
  return tarvel_builtin::ArtifactProtobufSpec({{"service.proto", service_proto_text()}},
                                              {{"tarvel/crypto/types.proto", tarvel_crypto::types_proto_text()}});
}

}  // namespace vask
