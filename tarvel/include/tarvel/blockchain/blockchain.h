#pragma once
// The read side of the ledger: a cheap handle on the node's shared database
// and its service key pair. Every component that reads the ledger keeps a
// copy; copies share one database and one key pair, and may be used from any
// thread.

#include <memory>
#include <utility>

#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/db.h"

namespace tarvel {

class Blockchain {
 public:
  // `db` must not be null.
  Blockchain(std::shared_ptr<tarvel_merkledb::Database> db, tarvel_crypto::KeyPair service_keypair)
      : db_(std::move(db)), service_keypair_(std::make_shared<const tarvel_crypto::KeyPair>(std::move(service_keypair))) {}

  // The shared database handle.
  const std::shared_ptr<tarvel_merkledb::Database>& db() const noexcept { return db_; }
  // The node's service key pair, with which services sign the node's own
  // transactions.
  const tarvel_crypto::KeyPair& service_keypair() const noexcept { return *service_keypair_; }
  // A read-only snapshot of the database as it stands now.
  std::unique_ptr<tarvel_merkledb::Snapshot> snapshot() const { return db_->snapshot(); }

 private:
  std::shared_ptr<tarvel_merkledb::Database> db_;
  std::shared_ptr<const tarvel_crypto::KeyPair> service_keypair_;
};

}  // namespace tarvel
