#pragma once
// A single-process ledger for the supervisor's workflow tests: the
// blockchain with the service runtime (runtime 0: the supervisor as
// instance 0, the explorer as instance 2 and the toy service as instance 7
// "toy") and a test runtime
// (runtime 1: artifacts "1:mig:1.0.0" and "1:mig:2.0.0", instance 3 "svc"
// of the first). Validators are numbered from 0; this node holds the keys
// of validator `node` (none: a node that is not a validator). Blocks are
// executed and committed one at a time on the test's thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvel/blockchain/builder.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel/blockchain/tx_pool.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin/spec.h"
#include "tarvel_builtin_testing/ledger.h"
#include "tarvel_builtin_testing/toy_service.h"
#include "tarvel_core_testing/test_runtime.h"
#include "tarvel_explorer_service/service.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_supervisor/schema.h"
#include "tarvel_supervisor/supervisor.h"

namespace tarvel_supervisor_test {

namespace mdb = tarvel_merkledb;
using tarvel_supervisor::Mode;
using Tx = tarvel::Verified<tarvel::AnyTx>;

inline tarvel_crypto::KeyPair keypair_of(std::uint8_t first, std::uint8_t fill = 0) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  seed[0] = first;
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

// Validator i's service and consensus keys.
inline tarvel_crypto::KeyPair service_keys(std::size_t i) { return keypair_of(static_cast<std::uint8_t>(20 + i)); }
inline tarvel_crypto::KeyPair consensus_keys(std::size_t i) { return keypair_of(static_cast<std::uint8_t>(40 + i)); }
// The key that is no validator's: 32 bytes 01.
inline tarvel_crypto::KeyPair outsider_keys() { return keypair_of(1, 1); }

inline tarvel::ConsensusConfig validators_config(std::size_t count) {
  std::vector<tarvel::ValidatorKeys> keys;
  for (std::size_t i = 0; i < count; ++i) {
    keys.push_back(tarvel::ValidatorKeys{consensus_keys(i).public_key(), service_keys(i).public_key()});
  }
  return tarvel::ConsensusConfig{}.with_validator_keys(std::move(keys));
}

inline tarvel::ArtifactId artifact(std::uint32_t runtime, std::string name, std::string version) {
  return tarvel::ArtifactId::from_raw_parts(runtime, std::move(name), *tarvel::Version::parse(version));
}
inline tarvel::ArtifactId mig_v1() { return artifact(1, "mig", "1.0.0"); }
inline tarvel::ArtifactId mig_v2() { return artifact(1, "mig", "2.0.0"); }

using tarvel_builtin_testing::outcome;

struct Ledger {
  // `with_api`: the runtime pushes its endpoints to `endpoints`, which the
  // test must read (`serve`) before a change of the services fills it.
  explicit Ledger(std::size_t validators = 1, Mode mode = Mode::Simple, std::optional<std::size_t> node = 0,
                  std::size_t channel_capacity = 64, bool with_api = false)
      : tx_channel(tarvel::api_channel<Tx>(channel_capacity)) {
    auto [test_runtime, state] = tarvel_core_testing::TestRuntime::create(1);
    runtime1 = state;
    tarvel::GenesisConfigBuilder genesis(validators_config(validators));
    genesis = std::move(genesis)
                  .with_artifact(mig_v1())
                  .with_artifact(mig_v2())
                  .with_instance(tarvel::InstanceInitParams::create(3, "svc", mig_v1()));
    tarvel_builtin::ServiceRuntimeBuilder runtime;
    tarvel_supervisor::Supervisor::builtin_instance(tarvel_supervisor::SupervisorConfig{mode}).deploy(genesis, runtime);
    tarvel_builtin::Spec<tarvel_explorer_service::ExplorerFactory>(tarvel_explorer_service::ExplorerFactory())
        .with_default_instance()
        .deploy(genesis, runtime);
    tarvel_builtin::Spec<tarvel_builtin_testing::ToyFactory>(tarvel_builtin_testing::ToyFactory(toy))
        .with_default_instance()
        .deploy(genesis, runtime);
    std::optional<tarvel_api::EndpointSender> api_sender;
    if (with_api) {
      auto [sender, receiver] = tarvel_api::endpoint_channel(8);
      api_sender.emplace(std::move(sender));
      endpoints.emplace(std::move(receiver));
    }
    auto service_runtime = std::move(runtime).build(std::move(api_sender));
    const auto node_keys = node ? service_keys(*node) : keypair_of(99);
    chain.emplace(tarvel::BlockchainBuilder(tarvel::Blockchain(db, node_keys, tx_channel.first))
                      .with_runtime(tarvel::RuntimeInstance(std::uint32_t{0}, std::move(service_runtime)))
                      .with_runtime(std::move(test_runtime))
                      .with_genesis_config(std::move(genesis).build())
                      .build());
  }

  // Validator i's (or any key pair's) call of supervisor method `method`.
  static Tx tx(const tarvel_crypto::KeyPair& keys, std::uint32_t method, std::vector<std::uint8_t> arguments) {
    return tarvel_builtin::generic_call(keys, 0, tarvel::MethodDescriptor{"", method}, std::move(arguments));
  }
  template <typename R>
  static Tx tx(std::size_t validator, std::uint32_t method, const R& argument) {
    return tx(service_keys(validator), method, mdb::to_bytes(argument));
  }

  // Executes and commits one block of `txs`; returns each one's outcome.
  std::vector<std::string> block(const std::vector<Tx>& txs = {}) {
    if (!tarvel_builtin_testing::commit_block(*chain, txs)) throw std::runtime_error("commit failed");
    std::vector<std::string> results;
    for (std::uint32_t i = 0; i < txs.size(); ++i) results.push_back(result(height(), i));
    return results;
  }
  // One block with the single transaction; its outcome.
  std::string run(const Tx& transaction) { return block({transaction}).front(); }
  // Empty blocks until the height is `target`.
  void advance_to(std::uint64_t target) {
    while (height() < target) block();
  }

  std::uint64_t height() const {
    const auto snapshot = db->snapshot();
    return tarvel::SnapshotSchema(snapshot.get()).height().value;
  }
  std::string result(std::uint64_t at, std::uint32_t position) const {
    const auto snapshot = db->snapshot();
    const auto found = tarvel::SnapshotSchema(snapshot.get())
                           .transaction_result(tarvel::TxLocation{tarvel::Height{at}, position});
    return found ? outcome(*found) : "none";
  }
  // The error of a block hook of the supervisor at height `at`, or "ok".
  std::string hook_error(std::uint64_t at, bool before) const {
    const auto snapshot = db->snapshot();
    const auto call = before ? tarvel::CallInBlock::before_transactions(0) : tarvel::CallInBlock::after_transactions(0);
    const tarvel::SnapshotSchema core(snapshot.get());
    auto error = core.call_errors(tarvel::Height{at}).get(call);
    if (!error) return "ok";
    // The description is kept beside the hashed error.
    if (auto aux = core.call_errors_aux(tarvel::Height{at}).get(call)) error->recombine_with_aux(std::move(*aux));
    return error->kind.to_string() + " " + error->description;
  }

  // Runs `read` over the supervisor's schema of the latest commit.
  template <typename F>
  auto supervisor(F&& read) const {
    const auto snapshot = db->snapshot();
    const auto schema =
        tarvel_supervisor::open_schema(mdb::Prefixed<const mdb::Snapshot*>("supervisor", snapshot.get()));
    return read(schema);
  }
  std::optional<tarvel::InstanceState> instance(tarvel::InstanceQuery query) const {
    const auto snapshot = db->snapshot();
    return tarvel::for_dispatcher(*snapshot).get_instance(query);
  }
  std::optional<tarvel::ArtifactState> artifact_state(const tarvel::ArtifactId& id) const {
    const auto snapshot = db->snapshot();
    return tarvel::for_dispatcher(*snapshot).get_artifact(id);
  }
  tarvel::ConsensusConfig consensus_config() const {
    const auto snapshot = db->snapshot();
    return tarvel::SnapshotSchema(snapshot.get()).consensus_config();
  }

  // The transactions this node has sent so far, in order.
  std::vector<Tx> sent() {
    std::vector<Tx> out;
    for (;;) {
      std::optional<Tx> item;
      if (tx_channel.second.try_receive(item) != decltype(tx_channel.second.try_receive(item))::Item) break;
      out.push_back(std::move(*item));
    }
    return out;
  }

  std::shared_ptr<tarvel_builtin_testing::ToyHooks> toy = std::make_shared<tarvel_builtin_testing::ToyHooks>();
  std::shared_ptr<tarvel_core_testing::TestRuntime::State> runtime1;
  std::shared_ptr<mdb::Database> db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  std::pair<tarvel_builtin::TxSender, tarvel::ApiReceiver<Tx>> tx_channel;
  std::optional<tarvel::BlockchainMut> chain;
  std::optional<tarvel_api::EndpointReceiver> endpoints;
};

}  // namespace tarvel_supervisor_test
