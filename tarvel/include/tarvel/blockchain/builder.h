#pragma once
// Turns the node's `Blockchain` and runtimes into the one `BlockchainMut`:
// on an empty database it writes the genesis block from the genesis
// configuration, on a filled one it has the dispatcher restore the runtimes'
// state. Runs once per start, on the thread that assembles the node, before
// anything else of the node runs. Every failure stops the node.

#include <optional>
#include <utility>
#include <vector>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel/blockchain/config.h"
#include "tarvel/runtime/runtime.h"

namespace tarvel {

class BlockchainBuilder {
 public:
  // No runtimes and no genesis configuration.
  explicit BlockchainBuilder(Blockchain blockchain) : blockchain_(std::move(blockchain)) {}

  // Sets the genesis configuration, dropping an earlier one.
  BlockchainBuilder with_genesis_config(GenesisConfig config) && {
    genesis_config_ = std::move(config);
    return std::move(*this);
  }
  // Appends a runtime.
  BlockchainBuilder with_runtime(RuntimeInstance runtime) && {
    runtimes_.push_back(std::move(runtime));
    return std::move(*this);
  }

  // Makes the dispatcher (initialising every runtime), then writes genesis
  // when "core.block_hashes_by_height" is empty ("No genesis config was
  // provided for an uninitialized blockchain" without a configuration), or
  // else restores the dispatcher's state; a configuration given for a
  // filled database is dropped unread.
  BlockchainMut build() &&;

 private:
  Blockchain blockchain_;
  std::vector<RuntimeInstance> runtimes_;
  std::optional<GenesisConfig> genesis_config_;
};

}  // namespace tarvel
