/*
 * Builds a one-validator blockchain over an in-memory database and lets a test drive it block by
 * block. The constructor deploys both services, the test signs a call with `tx` or `raw_tx`, and
 * `run` commits it alone in a block and reports the outcome. `Ledger` and the hook service hold
 * the same `HookCall`, so a test fills in `hook->call` at run time and the next block carries it
 * out. Results and state are read from a fresh database snapshot after the commit, not from the
 * chain object.
 */
#pragma once
// A single-process ledger for the registry's tests: the service runtime with
// a registry instance (3 "vask") started at genesis with a chosen
// configuration, beside a hook service (5 "hook") whose block hook can call
// the registry as another service would. Blocks are executed and committed
// one at a time on the test's thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarvel/blockchain/builder.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel_builtin/broadcast.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin/spec.h"
#include "tarvel_builtin_testing/ledger.h"
#include "tarvel_merkledb/views/system_schema.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "vask/schema.h"
#include "vask/service.h"

namespace vask_test {

namespace mdb = tarvel_merkledb;
using Tx = tarvel::Verified<tarvel::AnyTx>;

// Deterministic: the same `fill` gives the same key pair in every run. 0x50 and 0x51 are the
// validator's, so a test that signs with one of them acts under a validator key.
inline tarvel_crypto::KeyPair keys_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

inline constexpr tarvel::InstanceId VASK_ID = 3;
inline constexpr std::string_view VASK_NAME = "vask";

// What the hook service's block hook does: nothing, or one call of the
// registry through the named interface with these argument bytes.
struct HookCall {
  struct Call {
    std::string interface_name;
    std::uint32_t method = 0;
    std::vector<std::uint8_t> arguments;
  };
  // Read anew at the start of each block and not cleared afterwards: a call set once is repeated
  // in every block, those of `run` included, until the test resets it.
  std::optional<Call> call;
};

class HookService final : public tarvel_builtin::Service {
 public:
  explicit HookService(std::shared_ptr<HookCall> plan) : plan_(std::move(plan)) {}
  tarvel::CallResult initialize(tarvel::ExecutionContext&, std::vector<std::uint8_t>) override { return {}; }
  // Returning the call's own result makes a refusal by the registry the error of this hook, which
  // is what `hook_block` looks up.
  tarvel::CallResult before_transactions(tarvel::ExecutionContext& context) override {
    if (!plan_->call) return {};
    const auto& call = *plan_->call;
    return context.generic_call_mut(VASK_ID, tarvel::MethodDescriptor{call.interface_name, call.method},
                                    call.arguments);
  }
  void wire_api(tarvel_builtin::ServiceApiBuilder&) override {}
  std::string debug_string() const override { return "HookService"; }
  tarvel::CallResult call(tarvel::ExecutionContext&, std::uint32_t, tarvel_crypto::ByteSpan) override {
    return std::unexpected(tarvel::to_execution_error(tarvel::CommonError::InterfaceAbsent));
  }

 private:
  std::shared_ptr<HookCall> plan_;
};

// Carries the plan to an instance that the runtime creates later; the copied pointer still leads
// to the ledger's object.
class HookFactory final : public tarvel_builtin::ServiceFactory {
 public:
  explicit HookFactory(std::shared_ptr<HookCall> plan) : plan_(std::move(plan)) {}
  tarvel::ArtifactId artifact_id() const override {
    return tarvel::ArtifactId::from_raw_parts(0, "hook", tarvel::Version{1, 0, 0, {}, {}});
  }
  tarvel_builtin::ArtifactProtobufSpec artifact_protobuf_spec() const override { return {}; }
  std::unique_ptr<tarvel_builtin::Service> create_instance() const override {
    return std::make_unique<HookService>(plan_);
  }
  std::string debug_string() const override { return "HookFactory"; }

 private:
  std::shared_ptr<HookCall> plan_;
};

struct Ledger {
  // `constructor`: the registry instance's constructor bytes.
  explicit Ledger(std::vector<std::uint8_t> constructor)
      : tx_channel(tarvel::api_channel<Tx>(16)) {
    const auto validator = keys_of(0x50);
    tarvel::GenesisConfigBuilder genesis(tarvel::ConsensusConfig{}.with_validator_keys(
        {tarvel::ValidatorKeys{keys_of(0x51).public_key(), validator.public_key()}}));
    tarvel_builtin::ServiceRuntimeBuilder runtime;
    // The genesis configuration and the runtime must name the same artifact, so its id is taken
    // from the factory itself.
    const auto artifact = vask::VaskFactory().artifact_id();
    genesis = std::move(genesis).with_artifact(artifact).with_instance(
        tarvel::InstanceInitParams::create(VASK_ID, std::string(VASK_NAME), artifact, std::move(constructor)));
    runtime = std::move(runtime).with_factory(vask::VaskFactory());
    // `deploy` adds to both `genesis` and `runtime`, so it has to come before they are moved into
    // the chain builder below.
    tarvel_builtin::Spec<HookFactory>(HookFactory(hook)).with_instance(5, "hook", std::vector<std::uint8_t>{})
        .deploy(genesis, runtime);
    chain.emplace(tarvel::BlockchainBuilder(tarvel::Blockchain(db, validator, tx_channel.first))
                      .with_runtime(tarvel::RuntimeInstance(std::uint32_t{0}, std::move(runtime).build(std::nullopt)))
                      .with_genesis_config(std::move(genesis).build())
                      .build());
  }
  // Encodes a well-formed configuration; the constructor above takes raw bytes, so a test can also
  // start from ones that no `Config` encodes to.
  explicit Ledger(const vask::Config& config) : Ledger(mdb::to_bytes(config)) {}

  template <typename R>
  static Tx tx(const tarvel_crypto::KeyPair& keys, std::uint32_t method, const R& argument) {
    return raw_tx(keys, method, mdb::to_bytes(argument));
  }
  // Takes the arguments already encoded, so a test can sign malformed ones too.
  static Tx raw_tx(const tarvel_crypto::KeyPair& keys, std::uint32_t method, std::vector<std::uint8_t> arguments) {
    return tarvel_builtin::generic_call(keys, VASK_ID, tarvel::MethodDescriptor{"", method}, std::move(arguments));
  }

  // Executes and commits one block of the transaction; its outcome.
  std::string run(const Tx& transaction) {
    // The exception means that the block was not committed. A transaction that fails inside a
    // committed block is reported through the returned outcome.
    if (!tarvel_builtin_testing::commit_block(*chain, {transaction})) throw std::runtime_error("commit failed");
    const auto snapshot = db->snapshot();
    const tarvel::SnapshotSchema core(snapshot.get());
    // The block holds one transaction, so its result is at position 0 of the height just
    // committed.
    const auto found = core.transaction_result(tarvel::TxLocation{core.height(), 0});
    return found ? tarvel_builtin_testing::outcome(*found) : "none";
  }
  // Commits an empty block; the error of the hook service's block hook in
  // it, or "ok".
  std::string hook_block() {
    if (!tarvel_builtin_testing::commit_block(*chain, {})) throw std::runtime_error("commit failed");
    const auto snapshot = db->snapshot();
    const tarvel::SnapshotSchema core(snapshot.get());
    // 5 is the instance id given to the hook service in the constructor; the two must stay equal.
    const auto call = tarvel::CallInBlock::before_transactions(5);
    auto error = core.call_errors(core.height()).get(call);
    // Also the answer when no call is planned, so a test expecting success must set `hook->call`
    // first.
    if (!error) return "ok";
    // The error is stored in two parts, which are joined before the description is read.
    if (auto aux = core.call_errors_aux(core.height()).get(call)) error->recombine_with_aux(std::move(*aux));
    return error->kind.to_string() + " " + error->description;
  }

  // Runs `read` over the registry's schema of the latest commit.
  template <typename F>
  auto read(F&& f) const {
    // The schema reads through this snapshot, which ends with the function, so `f` should return
    // plain values and nothing that still refers to the schema.
    const auto snapshot = db->snapshot();
    const auto schema = vask::open_schema(mdb::Prefixed<const mdb::Snapshot*>(std::string(VASK_NAME), snapshot.get()));
    return f(schema);
  }
  tarvel_crypto::Hash state_hash() const {
    const auto snapshot = db->snapshot();
    return mdb::SystemSchema<const mdb::Snapshot*>(snapshot.get()).state_hash();
  }

  // Initialized before the constructor body runs, which hands both `hook` and `db` on.
  std::shared_ptr<HookCall> hook = std::make_shared<HookCall>();
  std::shared_ptr<mdb::Database> db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  std::pair<tarvel_builtin::TxSender, tarvel::ApiReceiver<Tx>> tx_channel;
  // Optional because it is built in the constructor body; declared last, it is destroyed before
  // the database and channel it was given.
  std::optional<tarvel::BlockchainMut> chain;
};

}  // namespace vask_test
