/*
 * Builds the inputs for the consensus state tests: configurations, a node's state, a mempool and
 * signed votes. All keys derive from small numeric seeds, so the configuration, the node's own
 * keys and the signatures agree only as long as they use the same seed arithmetic. The state
 * starts on top of a block at height 4 and epoch 6, and the vote helpers sign for epoch 7 to match
 * it.
 */
#pragma once
// A consensus `State` over n validators for tests, with this node as one of
// them or as an auditor.

#include <memory>
#include <optional>
#include <vector>

#include "node_test_util.h"
#include "tarvel_node/consensus/state.h"
#include "tarvel_node/mempool/mempool.h"

namespace node_test {

// Validator i's consensus key pair is keypair(i + 1); an auditor uses 200.
inline tarvel::ConsensusConfig consensus_config(std::size_t n) {
  tarvel::ConsensusConfig config;
  for (std::size_t i = 0; i < n; ++i) {
    // The second key uses an offset of 100 so the two keys of one validator differ: for n = 4 the
    // seeds are 1 to 4 and 101 to 104.
    config.validator_keys.push_back(
        tarvel::ValidatorKeys{keypair(static_cast<std::uint8_t>(i + 1)).public_key(),
                              keypair(static_cast<std::uint8_t>(i + 101)).public_key()});
  }
  return config;
}

// The sum is cut to eight bits: seed 3 pairs with 103, but the auditor's 200 + 100 = 300 becomes
// 44.
inline tarvel_keys::Keys node_keys(std::uint8_t consensus_seed) {
  return tarvel_keys::Keys{keypair(consensus_seed), keypair(static_cast<std::uint8_t>(consensus_seed + 100))};
}

inline tarvel::Block block_at(std::uint64_t height, std::optional<std::uint64_t> epoch) {
  tarvel::Block block;
  block.height = tarvel::Height{height};
  // Without an epoch the block carries no such entry at all, which the missing-epoch test relies
  // on.
  if (epoch) block.add_epoch(tarvel::Height{*epoch});
  return block;
}

// `own`: this node's validator index, or none for an auditor.
inline tarvel_node::State make_state(std::size_t n, std::optional<std::uint8_t> own,
                                     tarvel_node::ConnectListConfig connect_list = {}) {
  // The seed has to follow the formula of consensus_config, or the node would not find its key
  // there; 200 stays outside the list for the small n used here.
  const std::uint8_t seed = own ? static_cast<std::uint8_t>(*own + 1) : 200;
  auto config = tarvel_node::HandlerConfig::create(connect_list, {}, {}, node_keys(seed));
  return tarvel_node::State(std::move(config), consensus_config(n), tarvel_node::Connect::create("self:1", {}, "ua"),
                            {}, block_at(4, 6), std::nullopt, {});
}

// The mempool beside a `State`: what it knows of transactions.
inline std::unique_ptr<tarvel_node::Mempool> make_mempool() {
  return std::make_unique<tarvel_node::Mempool>(tarvel_node::FlushPoolStrategy::never(),
                                                std::make_shared<tarvel::PoolAdmission>(100));
}

// The signing key comes from `validator`, not from any id inside `value`, so the caller has to
// keep the two in step or make them differ on purpose.
template <typename T>
tarvel::Verified<T> signed_by(std::uint8_t validator, T value) {
  const auto pair = keypair(static_cast<std::uint8_t>(validator + 1));
  return tarvel::Verified<T>::from_value(std::move(value), pair.public_key(), pair.secret_key());
}

inline tarvel::Verified<tarvel_node::Prevote> prevote(std::uint8_t validator, std::uint32_t round,
                                                      const tarvel_crypto::Hash& propose) {
  // Epoch 7 is the one make_state starts in.
  return signed_by(validator, tarvel_node::Prevote{tarvel::ValidatorId{validator}, tarvel::Height{7},
                                                   tarvel::Round{round}, propose, tarvel::Round{}});
}

inline tarvel::Verified<tarvel::Precommit> precommit(std::uint8_t validator, std::uint32_t round,
                                                     const tarvel_crypto::Hash& propose,
                                                     const tarvel_crypto::Hash& block) {
  return signed_by(validator, tarvel::Precommit{tarvel::ValidatorId{validator}, tarvel::Height{7},
                                                tarvel::Round{round}, propose, block, {}});
}

}  // namespace node_test
