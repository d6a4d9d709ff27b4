#pragma once
// The explorer service: a service of the service runtime whose whole work is
// serving HTTP (blocks, transactions and call results, and the submission
// of transactions). It has no transactions, interfaces, indexes or
// protocol-buffer sources of its own and writes nothing to the ledger. At
// most one explorer instance exists on a ledger: its constructor refuses a
// second one. The node registers the factory with its default instance, 2
// "explorer", which the genesis block starts.
//
// The service object owns the slot (`SharedState`) through which its
// after-commit hook tells the websocket hub about each committed block; the
// hook runs on the commit path and never waits. Everything else runs on the
// block thread, except the endpoints, which run on the HTTP workers and
// share nothing with the service object.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/runtime/types.h"
#include "tarvel_builtin/service.h"
#include "tarvel_crypto/crypto.h"

namespace tarvel_explorer_service {

inline constexpr std::string_view EXPLORER_ARTIFACT_NAME = "tarvel-explorer-service";
inline constexpr std::string_view EXPLORER_ARTIFACT_VERSION = "1.0.0";

struct HubSlot;

// The lockable slot that ties the websocket hub to the service instance:
// empty until a websocket client first connects. The service holds the only
// strong reference; whoever releases the slot last ends the hub.
class SharedState {
 public:
  SharedState() : inner_(std::make_shared<Inner>()) {}

  // Hands `block_hash` to the hub without waiting for it (ignoring its
  // mailbox's capacity); does nothing while no hub runs. Called on the
  // commit path.
  void broadcast_block(const tarvel_crypto::Hash& block_hash) const;

  // "SharedState { inner: SharedStateInner { server_addr: None } }" while no
  // hub runs.
  std::string debug_string() const;

  struct Inner {
    Inner() = default;
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    // Tells the hub, if one was started, to close every connection and stop.
    ~Inner();

    std::mutex mutex;
    // The hub's address; empty while none was started.
    std::shared_ptr<HubSlot> server_addr;
  };

  // The slot itself, for `SharedStateRef` and tests that hold it past the
  // service.
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

class ExplorerService final : public tarvel_builtin::Service {
 public:
  static constexpr tarvel::InstanceId DEFAULT_INSTANCE_ID = 2;
  static constexpr std::string_view DEFAULT_INSTANCE_NAME = "explorer";

  ExplorerService() = default;

  // Fails with service error 0 "An explorer service is already instantiated
  // on the blockchain as " and that instance's spec when any recorded
  // instance, whatever its status, runs an artifact of the explorer's name.
  // Reads the constructor bytes not at all.
  tarvel::CallResult initialize(tarvel::ExecutionContext& context, std::vector<std::uint8_t> parameters) override;
  // Hands the hash of the block just committed to the websocket hub.
  void after_commit(tarvel_builtin::AfterCommitContext& context) override;
  // Registers the endpoints under the root path "explorer", on the public
  // server only.
  void wire_api(tarvel_builtin::ServiceApiBuilder& builder) override;
  // "ExplorerService { shared_state: ... }".
  std::string debug_string() const override;
  // Every call fails with common error 0: the explorer has no interface.
  tarvel::CallResult call(tarvel::ExecutionContext& context, std::uint32_t method_id,
                          tarvel_crypto::ByteSpan arguments) override;

  const SharedState& shared_state() const& { return shared_state_; }
  const SharedState& shared_state() && = delete;

 private:
  SharedState shared_state_;
};

// The factory of the explorer artifact, 0:tarvel-explorer-service:1.0.0.
// Register it inside `WithoutMigrations`: the artifact has no data
// migrations.
class ExplorerFactory final : public tarvel_builtin::ServiceFactory {
 public:
  using ServiceType = ExplorerService;

  tarvel::ArtifactId artifact_id() const override;
  // No sources and no includes.
  tarvel_builtin::ArtifactProtobufSpec artifact_protobuf_spec() const override { return {}; }
  // A new service with an empty slot.
  std::unique_ptr<tarvel_builtin::Service> create_instance() const override {
    return std::make_unique<ExplorerService>();
  }
  // "ExplorerFactory".
  std::string debug_string() const override { return "ExplorerFactory"; }
};

}  // namespace tarvel_explorer_service
