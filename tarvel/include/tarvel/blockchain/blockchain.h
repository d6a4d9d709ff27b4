#pragma once
// The read side of the ledger: a cheap handle on the node's shared database,
// its service key pair and the transaction sender into the node. Every
// component that reads the ledger keeps a copy; copies share one database,
// one key pair and one channel, and may be used from any thread. Every read
// opens a snapshot of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "tarvel/blockchain/api_sender.h"
#include "tarvel/blockchain/block.h"
#include "tarvel/messages.h"
#include "tarvel/runtime/runtime.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/db.h"

namespace tarvel {

class TxCheckCache;

class Blockchain {
 public:
  // `db` must not be null.
  Blockchain(std::shared_ptr<tarvel_merkledb::Database> db, tarvel_crypto::KeyPair service_keypair,
             ApiSender<Verified<AnyTx>> api_sender)
      : api_sender_(std::move(api_sender)),
        db_(std::move(db)),
        service_keypair_(std::make_shared<const tarvel_crypto::KeyPair>(std::move(service_keypair))) {}

  // The shared database handle.
  const std::shared_ptr<tarvel_merkledb::Database>& db() const noexcept { return db_; }
  // The node's service key pair, with which services sign the node's own
  // transactions.
  const tarvel_crypto::KeyPair& service_keypair() const noexcept { return *service_keypair_; }
  // The transaction sender into the node.
  const ApiSender<Verified<AnyTx>>& sender() const noexcept { return api_sender_; }
  // A read-only snapshot of the database as it stands now.
  std::unique_ptr<tarvel_merkledb::Snapshot> snapshot() const { return db_->snapshot(); }

  // The hash of the latest block; the all-zero hash before the genesis block.
  tarvel_crypto::Hash last_hash() const;
  // The latest block; stops before the genesis block.
  Block last_block() const;
  // The number of transactions in the persistent pool.
  std::uint64_t pool_size() const;

  // The dispatcher's preliminary check of a transaction against `snapshot`:
  // its service exists and is active.
  static CallResult check_tx(const tarvel_merkledb::Snapshot& snapshot, const Verified<AnyTx>& transaction);
  // The same, remembering each service lookup in `cache`.
  static CallResult check_tx_with_cache(const tarvel_merkledb::Snapshot& snapshot,
                                        const Verified<AnyTx>& transaction, TxCheckCache& cache);

  // "Blockchain { api_sender: ApiSender(..), db: Database, service_keypair: ... }".
  std::string debug_string() const;

 private:
  ApiSender<Verified<AnyTx>> api_sender_;
  std::shared_ptr<tarvel_merkledb::Database> db_;
  std::shared_ptr<const tarvel_crypto::KeyPair> service_keypair_;
};

}  // namespace tarvel
