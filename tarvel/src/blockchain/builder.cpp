/*
 * Assembles the blockchain, then creates the genesis block in an empty database or restores
 * dispatcher state from a filled one.
 */
#include "tarvel/blockchain/builder.h"

#include "tarvel/blockchain/schema.h"
#include "tarvel_base/panic.h"
#include "tarvel/runtime/dispatcher/dispatcher.h"

namespace tarvel {

namespace mdb = tarvel_merkledb;

BlockchainMut BlockchainBuilder::build() && {
  // Uses blockchain_ before the next line moves it away.
  Dispatcher dispatcher(blockchain_, std::move(runtimes_));
  BlockchainMut blockchain(std::move(blockchain_), std::move(dispatcher));

  const auto snapshot = blockchain.snapshot();
  const auto length = SnapshotSchema(snapshot.get()).block_hashes_by_height().len();
  if (length == 0) {
    // Once a block is stored, a supplied genesis config is ignored.
    if (!genesis_config_) panic("No genesis config was provided for an uninitialized blockchain");
    blockchain.create_genesis_block(std::move(*genesis_config_));
  } else {
    blockchain.dispatcher_.restore_state(*snapshot);
  }
  return blockchain;
}

}  // namespace tarvel
