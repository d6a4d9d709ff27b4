#pragma once
// Shared pieces of the service runtime tests: a test key pair, artifact ids,
// and contexts of calls over a memory database.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel_base/panic.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel/runtime/dispatcher/dispatcher.h"
#include "tarvel/runtime/execution_context.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_builtin_testing/ledger.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_testing/async.h"

namespace tarvel_builtin_test {

namespace mdb = tarvel_merkledb;
using tarvel_builtin_testing::outcome;
using tarvel_builtin_testing::store_instance;
using tarvel_testing::run_sync;
using Tx = tarvel::Verified<tarvel::AnyTx>;

inline tarvel_crypto::KeyPair keypair(std::uint8_t seed_byte = 7) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = seed_byte;
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

inline tarvel::ArtifactId artifact(std::string name, std::string version = "1.0.0") {
  return tarvel::ArtifactId::from_raw_parts(0, std::move(name), *tarvel::Version::parse(version));
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The text of the stop (`tarvel::Panic`) that `action` ends with, or "no
// stop".
template <typename Action>
std::string stop_text(Action&& action) {
  try {
    action();
  } catch (const tarvel::Panic& stop) {
    return stop.message();
  }
  return "no stop";
}

// An instance's stored state as the dispatcher would keep it.
inline tarvel::InstanceState instance_state(tarvel::InstanceId id, std::string name, tarvel::ArtifactId from,
                                            std::optional<tarvel::InstanceStatus> status,
                                            std::optional<tarvel::Version> data_version = std::nullopt) {
  return tarvel::InstanceState{tarvel::InstanceSpec::from_raw_parts(id, std::move(name), std::move(from)),
                               std::move(data_version), std::move(status), std::nullopt};
}

// Writes `blocks` block hashes and `config` into the core indexes of `fork`,
// so that the last block has height `blocks` - 1.
inline void store_chain(mdb::Fork& fork, std::uint64_t blocks, const tarvel::ConsensusConfig& config) {
  const tarvel::CoreSchema<mdb::Fork*> core(&fork);
  auto hashes = core.block_hashes_by_height();
  for (std::uint64_t i = 0; i < blocks; ++i) hashes.push(tarvel_crypto::Hash::zero());
  core.consensus_config_entry().set(config);
}

// The default consensus configuration with one validator whose service key
// is `service_key`.
inline tarvel::ConsensusConfig one_validator(const tarvel_crypto::PublicKey& service_key) {
  return tarvel::ConsensusConfig{}.with_validator_keys({tarvel::ValidatorKeys{keypair(99).public_key(), service_key}});
}

// Calls with contexts over one fork of a memory database, through a
// dispatcher without runtimes (so nested calls find no service).
class Contexts {
 public:
  Contexts() : blockchain_(db_, keypair(), tarvel::api_channel<Tx>(4).first), dispatcher_(blockchain_, {}) {}

  // `body(context)` with a top-level context of `instance` when `interface`
  // is empty, else with a nested context calling `interface` of it.
  template <typename Body>
  tarvel::CallResult call(tarvel::InstanceDescriptor instance, std::string_view interface, Body&& body) {
    tarvel::TopLevelContext top(fork_, dispatcher_, instance, tarvel::Caller{tarvel::Caller::BlockchainEvent{}},
                                std::nullopt);
    return std::move(top).call([&](tarvel::ExecutionContext& context) -> tarvel::CallResult {
      if (interface.empty()) return body(context);
      auto child = context.child_context(interface, instance);
      return body(child);
    });
  }

  mdb::Fork& fork() noexcept { return fork_; }
  std::unique_ptr<mdb::Snapshot> snapshot() const { return db_->snapshot(); }
  tarvel::Blockchain& blockchain() noexcept { return blockchain_; }

 private:
  std::shared_ptr<mdb::Database> db_ = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  tarvel::Blockchain blockchain_;
  tarvel::Dispatcher dispatcher_;
  mdb::Fork fork_ = db_->fork();
};

}  // namespace tarvel_builtin_test
