#pragma once
// A single-validator node for the builder, run and signal tests: its
// configuration, its genesis with the service runtime's toy service, and a
// builder over a given database.

#include <memory>
#include <string>
#include <utility>

#include "tarvel/blockchain/config.h"
#include "tarvel/runtime/types.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin_testing/toy_service.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_node/node/builder.h"
#include "tarvel_node/config.h"
#include "tarvel_node_testing/simulation.h"

namespace node_run_test {

// Validator 0 of the simulation's keys, alone; peers listen nowhere.
inline tarvel_node::NodeConfig single_validator_config() {
  tarvel_node::NodeConfig config;
  config.consensus = tarvel_node_testing::consensus_config(1);
  config.external_address = "127.0.0.1:0";
  config.listen_address = *tarvel_async::SocketAddress::parse("127.0.0.1:0");
  return config;
}

// The toy artifact with its default instance.
inline tarvel::GenesisConfig genesis(const tarvel::ConsensusConfig& consensus) {
  using tarvel_builtin_testing::ToyService;
  const auto artifact = tarvel_builtin_testing::ToyFactory().artifact_id();
  return tarvel::GenesisConfigBuilder(consensus)
      .with_artifact(artifact)
      .with_instance(tarvel::InstanceInitParams::create(ToyService::DEFAULT_INSTANCE_ID,
                                                        std::string(ToyService::DEFAULT_INSTANCE_NAME), artifact))
      .build();
}

// The service runtime with the toy artifact; it announces its endpoints
// through the node's channel (and keeps it open while it lives).
inline tarvel_node::RuntimeFn test_runtime_fn() {
  return [](const tarvel_node::NodeChannel& channel) {
    auto runtime = tarvel_builtin::ServiceRuntime::builder()
                       .with_factory(tarvel_builtin_testing::ToyFactory())
                       .build(channel.endpoints_sender());
    return tarvel::RuntimeInstance(0, std::move(runtime));
  };
}

inline tarvel_node::NodeBuilder builder(std::shared_ptr<tarvel_merkledb::Database> db,
                                        const tarvel_node::NodeConfig& config,
                                        std::shared_ptr<tarvel_node::TaskSpawner> runtime) {
  return tarvel_node::NodeBuilder(std::move(db), config, tarvel_node_testing::validator_keys(0), std::move(runtime))
      .with_genesis_config(genesis(config.consensus))
      .with_runtime_fn(test_runtime_fn());
}

}  // namespace node_run_test
