/*
 * Wipes the cached consensus messages inside a fork the caller owns, and turns a failed save into
 * a panic that carries the quoted database error.
 */
#include "tarvel_node/consensus/schema.h"

#include "tarvel/blockchain/blockchain.h"
#include "tarvel_base/quoted.h"

namespace tarvel_node {

void clear_consensus_messages_cache(tarvel_merkledb::Fork& fork) {
  NodeSchema<tarvel_merkledb::Fork*>(&fork).clear_consensus_messages();
}

template class PersistTo<tarvel::BlockchainMut>;

void detail::persist_failed(std::string_view error_text, const tarvel_merkledb::Error& error) {
  tarvel::panic(std::string(error_text) + ": Error { message: " + tarvel::quoted(error.message()) + " }");
}

}  // namespace tarvel_node
