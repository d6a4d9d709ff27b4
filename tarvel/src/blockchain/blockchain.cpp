#include "tarvel/blockchain/blockchain.h"

#include "tarvel/blockchain/schema.h"
#include "tarvel/runtime/dispatcher/dispatcher.h"

namespace tarvel {

namespace mdb = tarvel_merkledb;

tarvel_crypto::Hash Blockchain::last_hash() const {
  const auto snapshot = db_->snapshot();
  return CoreSchema<const mdb::Snapshot*>(snapshot.get()).block_hashes_by_height().last().value_or(
      tarvel_crypto::Hash::zero());
}

Block Blockchain::last_block() const {
  const auto snapshot = db_->snapshot();
  return CoreSchema<const mdb::Snapshot*>(snapshot.get()).last_block();
}

std::uint64_t Blockchain::pool_size() const {
  const auto snapshot = db_->snapshot();
  return CoreSchema<const mdb::Snapshot*>(snapshot.get()).transactions_pool_len();
}

CallResult Blockchain::check_tx(const mdb::Snapshot& snapshot, const Verified<AnyTx>& transaction) {
  return Dispatcher::check_tx(snapshot, transaction);
}

CallResult Blockchain::check_tx_with_cache(const mdb::Snapshot& snapshot, const Verified<AnyTx>& transaction,
                                           TxCheckCache& cache) {
  return Dispatcher::check_tx(snapshot, transaction, &cache);
}

std::string Blockchain::debug_string() const {
  return "Blockchain { api_sender: " + api_sender_.debug_string() +
         ", db: Database, service_keypair: " + tarvel_crypto::debug_string(*service_keypair_) + " }";
}

}  // namespace tarvel
