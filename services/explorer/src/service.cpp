/*
 * Ties the explorer to the node's service life cycle: it allows a single instance, tells the hub
 * about new blocks and wires the HTTP and websocket routes. The service owns the shared slot in
 * which the hub's address is kept; the websocket routes get only a weak reference to it. A hub is
 * started by the first connection, so until then `after_commit` has nobody to notify.
 */
#include "tarvel_explorer_service/service.h"

#include "tarvel/helpers/semver.h"
#include "tarvel_builtin/after_commit.h"
#include "tarvel_builtin/api.h"
#include "tarvel_explorer_service/api.h"
#include "tarvel_explorer_service/api/websocket/hub.h"
#include "tarvel_base/panic.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel/runtime/error.h"
#include "tarvel_merkledb/access/extensions.h"

namespace tarvel_explorer_service {

namespace mdb = tarvel_merkledb;

tarvel::CallResult ExplorerService::initialize(tarvel::ExecutionContext& context, std::vector<std::uint8_t>) {
  // Read-only: the constructor writes nothing. The instance being added is
  // recorded only after its constructor succeeds, so it never finds itself.
  const auto instances = tarvel::Schema(context.data().fork().readonly()).instances();
  // Only the artifact's name is compared, so an explorer of another version blocks this one as
  // well.
  auto states = instances.values();
  while (auto state = states.next()) {
    if (state->spec.artifact.name == EXPLORER_ARTIFACT_NAME) {
      return std::unexpected(tarvel::ExecutionError(
          tarvel::ErrorKind::service(0),
          "An explorer service is already instantiated on the blockchain as " + state->spec.to_string()));
    }
  }
  return {};
}

void ExplorerService::after_commit(tarvel_builtin::AfterCommitContext& context) {
  // Passes just the hash; the hub looks the block up in its own snapshot and retries if it is not
  // visible yet.
  shared_state_.broadcast_block(context.data().for_core().last_block().object_hash());
}

void ExplorerService::wire_api(tarvel_builtin::ServiceApiBuilder& builder) {
  tarvel::Blockchain blockchain = builder.blockchain();
  builder.with_root_path("explorer");
  // The temporary lives until the end of this statement, which is enough: the routes capture
  // copies of the handles and no reference to it.
  ExplorerApi(std::move(blockchain))
      .wire_rest(builder.public_scope())
      .wire_ws(SharedStateRef(shared_state_), builder.public_scope());
}

std::string ExplorerService::debug_string() const {
  return "ExplorerService { shared_state: " + shared_state_.debug_string() + " }";
}

tarvel::CallResult ExplorerService::call(tarvel::ExecutionContext& context, std::uint32_t,
                                         tarvel_crypto::ByteSpan) {
  (void)context.interface_name();
  // The service has no callable methods, so any call fails this way, whatever its method id and
  // arguments.
  return std::unexpected(tarvel::to_execution_error(tarvel::CommonError::InterfaceAbsent));
}

tarvel::ArtifactId ExplorerFactory::artifact_id() const {
  // Both the version and the name are constants, so a failure here is a programming error and
  // panics instead of being returned.
  auto version = tarvel::Version::parse(EXPLORER_ARTIFACT_VERSION);
  if (!version) tarvel::panic("Cannot parse artifact version: " + version.error().message());
  auto id = tarvel::ArtifactId::create(0, std::string(EXPLORER_ARTIFACT_NAME), std::move(*version));
  if (!id) tarvel::panic("Invalid artifact identifier: " + id.error().message());
  return std::move(*id);
}

}  // namespace tarvel_explorer_service
