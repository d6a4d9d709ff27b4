#pragma once
// A small ledger for the explorer's tests: genesis over a test runtime (by
// default with services 2, 3 and 5 of one artifact), blocks committed with
// precommits whose times the test chooses.

#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel/blockchain/builder.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel/blockchain/tx_pool.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_core_testing/test_runtime.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_proto/date_time.h"

namespace tarvel_explorer_test {

namespace mdb = tarvel_merkledb;
using Tx = tarvel::Verified<tarvel::AnyTx>;
using tarvel::SnapshotSchema;

inline constexpr tarvel::InstanceId kService = 3;

inline tarvel_crypto::KeyPair keypair(std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

// Service `id`'s transaction calling `method` with one argument byte.
inline Tx make_tx(tarvel::InstanceId id, std::uint32_t method, std::uint8_t argument) {
  const auto keys = keypair(1);
  return Tx::from_value(tarvel::AnyTx{{id, method}, {argument}}, keys.public_key(), keys.secret_key());
}

// 2021-03-04 05:06:07 plus `nanos` nanoseconds.
inline tarvel_proto::DateTime at(std::uint32_t nanos, unsigned second = 7) {
  return tarvel_proto::DateTime::from_civil({2021, 3, 4}, 5, 6, second, nanos);
}

// A precommit of validator `validator` for `block_hash` at `time`.
inline tarvel::Verified<tarvel::Precommit> precommit(std::uint16_t validator, const tarvel_crypto::Hash& block_hash,
                                                     tarvel_proto::DateTime time) {
  const auto keys = keypair(static_cast<std::uint8_t>(10 + validator));
  tarvel::Precommit p{tarvel::ValidatorId{validator}, tarvel::Height{1}, tarvel::Round{1}, {}, block_hash, time};
  return tarvel::Verified<tarvel::Precommit>::from_value(p, keys.public_key(), keys.secret_key());
}

// What the genesis block starts: the artifacts and the instances, and how
// the test runtime's services behave; or, with `runtime` set, another
// runtime 0 that runs them.
struct LedgerGenesis {
  std::vector<tarvel::ArtifactId> artifacts;
  std::vector<tarvel::InstanceSpec> instances;
  std::function<void(tarvel_core_testing::TestRuntime::State&)> shape = {};
  std::function<std::unique_ptr<tarvel::Runtime>()> runtime = {};
};

inline tarvel::ArtifactId test_artifact(std::string name, tarvel::Version version = tarvel::Version{1, 0, 0, {}, {}}) {
  return tarvel::ArtifactId::from_raw_parts(0, std::move(name), std::move(version));
}

// Services 2 "e", 3 "s" and 5 "f" of the artifact 0:s:1.0.0: method 0
// succeeds, method 1 fails with service error 5.
inline LedgerGenesis default_genesis() {
  const auto artifact = test_artifact("s");
  return LedgerGenesis{
      {artifact},
      {tarvel::InstanceSpec::from_raw_parts(2, "e", artifact),
       tarvel::InstanceSpec::from_raw_parts(kService, "s", artifact),
       tarvel::InstanceSpec::from_raw_parts(5, "f", artifact)},
      [](tarvel_core_testing::TestRuntime::State& state) {
        for (const auto id : {tarvel::InstanceId{2}, kService, tarvel::InstanceId{5}}) {
          auto& service = state.services[id];
          service.methods[0] = [](tarvel::ExecutionContext&, tarvel_crypto::ByteSpan) { return tarvel::CallResult{}; };
          service.methods[1] = [](tarvel::ExecutionContext&, tarvel_crypto::ByteSpan) {
            return tarvel::CallResult(
                std::unexpected(tarvel::ExecutionError(tarvel::ErrorKind::service(5), "method failed")));
          };
        }
      }};
}

class Ledger {
 public:
  explicit Ledger(LedgerGenesis genesis = default_genesis(),
                  std::shared_ptr<mdb::Database> db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>())
      : db_(std::move(db)) {
    if (genesis.shape) genesis.shape(*state_);
    const auto validator = keypair(2);
    auto builder = tarvel::GenesisConfigBuilder(tarvel::ConsensusConfig{}.with_validator_keys(
        {tarvel::ValidatorKeys{keypair(3).public_key(), validator.public_key()}}));
    for (auto& artifact : genesis.artifacts) builder = std::move(builder).with_artifact(std::move(artifact));
    for (auto& spec : genesis.instances) {
      builder = std::move(builder).with_instance(
          tarvel::InstanceInitParams::create(spec.id, std::move(spec.name), std::move(spec.artifact)));
    }
    auto [sender, receiver] = tarvel::api_channel<Tx>(64);
    node_channel_.emplace(std::move(receiver));
    std::unique_ptr<tarvel::Runtime> runtime = genesis.runtime
                                                   ? genesis.runtime()
                                                   : std::make_unique<tarvel_core_testing::TestRuntime>(state_);
    chain_ = std::make_unique<tarvel::BlockchainMut>(
        tarvel::BlockchainBuilder(tarvel::Blockchain(db_, validator, std::move(sender)))
            .with_runtime(tarvel::RuntimeInstance(std::uint32_t{0}, std::move(runtime)))
            .with_genesis_config(std::move(builder).build())
            .build());
  }

  // The node's end of the transaction channel (64 places); reset it to
  // close the channel.
  std::optional<tarvel::ApiReceiver<Tx>>& node_channel() { return node_channel_; }
  const tarvel::Blockchain& blockchain() const { return chain_->as_ref(); }

  tarvel_core_testing::TestRuntime::State& runtime() { return *state_; }

  // Puts the transactions into the persistent pool.
  void pool(std::span<const Tx> txs) {
    auto fork = db_->fork();
    for (const auto& tx : txs) tarvel::CoreSchema<mdb::Fork*>(&fork).add_transaction_into_pool(tx);
    ASSERT_TRUE(db_->merge(std::move(fork).into_patch()).has_value());
  }

  // Commits a block of `txs` (pooled first) with one precommit per time, in
  // the given order; returns the block's hash.
  tarvel_crypto::Hash commit(std::vector<Tx> txs, std::vector<tarvel_proto::DateTime> times = {}) {
    pool(txs);
    std::vector<tarvel_crypto::Hash> hashes;
    for (const auto& tx : txs) hashes.push_back(tx.object_hash());
    auto patch = chain_->create_patch(
        tarvel::BlockParams::with_contents(std::span<const tarvel_crypto::Hash>(hashes), tarvel::ValidatorId{0},
                                           tarvel::Height{1}),
        tarvel::InMemoryTxCache{});
    const auto hash = patch.block_hash();
    std::vector<tarvel::Verified<tarvel::Precommit>> precommits;
    for (std::size_t i = 0; i < times.size(); ++i) {
      precommits.push_back(precommit(static_cast<std::uint16_t>(i), hash, times[i]));
    }
    EXPECT_TRUE(chain_->commit(std::move(patch), std::move(precommits)).has_value());
    return hash;
  }

  // Marks service `id` stopped in the dispatcher's records (its runtime is
  // not told).
  void stop(tarvel::InstanceId id) {
    auto fork = db_->fork();
    tarvel::Schema<mdb::Fork*> schema(&fork);
    ASSERT_TRUE(schema.initiate_simple_service_transition(id, tarvel::InstanceStatus::stopped()).has_value());
    schema.activate_pending();
    ASSERT_TRUE(db_->merge(std::move(fork).into_patch()).has_value());
  }

  // Empty blocks until the tip is at `height`.
  void grow_to(std::uint64_t height) {
    while (snapshot_height() < height) commit({});
  }
  std::uint64_t snapshot_height() const {
    const auto snapshot = db_->snapshot();
    return SnapshotSchema(snapshot.get()).height().value;
  }

  std::unique_ptr<mdb::Snapshot> snapshot() const { return db_->snapshot(); }
  const std::shared_ptr<mdb::Database>& db() const { return db_; }

 private:
  std::shared_ptr<mdb::Database> db_;
  std::shared_ptr<tarvel_core_testing::TestRuntime::State> state_ =
      std::make_shared<tarvel_core_testing::TestRuntime::State>();
  std::optional<tarvel::ApiReceiver<Tx>> node_channel_;
  std::unique_ptr<tarvel::BlockchainMut> chain_;
};

}  // namespace tarvel_explorer_test
