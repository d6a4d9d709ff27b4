#pragma once
// The node's transactions between acceptance and commit: those cached until
// the next flush into the stored pool, the hashes of the stored pool (kept
// in step with every write to it), what checking transactions against the
// last commit's state taught, and the count of peers' transactions dropped
// while the pool was full. It tells the submitters how full the pool is.
//
// The node handler owns one and is its only caller, on the node's event
// loop; the consensus steps that wait for a transaction stay with the
// handler, which calls `add` first.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>

#include "tarvel/blockchain/blockchain.h"
#include "tarvel/blockchain/pool_admission.h"
#include "tarvel/blockchain/tx_pool.h"
#include "tarvel/messages.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_node/config.h"
#include "tarvel_node/mempool/pool.h"

namespace tarvel_node {

// Why `Mempool::add` refused a transaction.
struct HandleTxError {
  struct Duplicate {};
  struct FailedChecks {
    tarvel::ExecutionError error;
  };
  std::variant<Duplicate, FailedChecks> kind;

  // "Transaction is already processed", "Transaction failed preliminary
  // checks: {error}".
  std::string message() const;
};

class Mempool {
 public:
  // `admission` is told the pool's length after every change.
  Mempool(FlushPoolStrategy strategy, std::shared_ptr<tarvel::PoolAdmission> admission);
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // Takes the hashes of the stored pool of `blockchain`: the one walk over
  // them; from here on they follow this object's own writes.
  void load(const tarvel::BlockchainMut& blockchain);

  // A transaction the node holds already (cached, stored or committed) is a
  // duplicate. Else it is checked against the state of the last commit; a
  // valid one is stored at once under the `Immediate` strategy and cached
  // otherwise, an invalid one is remembered as such. Stops when the stored
  // pool cannot be written.
  std::expected<void, HandleTxError> add(tarvel::BlockchainMut& blockchain, tarvel::Verified<tarvel::AnyTx> tx);
  // Writes the cached transactions into the stored pool; on a failed write
  // they stay cached for the next flush.
  void flush(tarvel::BlockchainMut& blockchain);

  // Whether the pool (stored, cached and on its way) is full.
  bool is_full() const { return admission_->is_full(); }
  // Drops and counts a peer's transaction that the full pool does not hold
  // already; false (nothing counted) for one it holds.
  bool drop_from_peer(const tarvel_crypto::Hash& hash);
  // A submission's place in the admission is taken by the pool now, or free.
  void release_submission() { admission_->release(); }

  // Before the commit of a block: its transactions leave the cache.
  void forget_cached(std::span<const tarvel_crypto::Hash> txs);
  // After the commit of a block: its transactions left the stored pool.
  void forget_stored(std::span<const tarvel_crypto::Hash> txs);
  // After a commit that changed the state: what was learnt checking
  // transactions against the old state is forgotten.
  void forget_checks();
  // Takes out of the cache and the stored pool what `manager` finds invalid
  // after a commit, stopping when the stored pool cannot be written; the
  // stored pool's length as the commit left it.
  std::uint64_t remove_invalid(tarvel::BlockchainMut& blockchain, ManagePool& manager);
  // The peers' transactions dropped since the last call, when there were.
  std::optional<std::uint64_t> take_dropped_report();

  // The stored pool of `snapshot` behind the cache.
  SnapshotPool pool_over(const tarvel_merkledb::Snapshot& snapshot) const {
    return SnapshotPool(&snapshot, tx_cache_, &pool_keys_);
  }
  // Tells the submitters how full the pool is.
  void publish_len();
  // Tells the submitters among how many validators the pool is shared
  // (takes effect with the next `publish_len`).
  void set_validators_count(std::size_t count) { admission_->set_validators_count(count); }

  const FlushPoolStrategy& strategy() const { return strategy_; }
  const tarvel::InMemoryTxCache& tx_cache() const& { return tx_cache_; }
  const tarvel::InMemoryTxCache& tx_cache() const&& = delete;
  tarvel::InMemoryTxCache& mutable_tx_cache() { return tx_cache_; }
  const std::unordered_set<tarvel_crypto::Hash>& invalid_txs() const& { return invalid_txs_; }
  const std::unordered_set<tarvel_crypto::Hash>& invalid_txs() const&& = delete;
  void mark_invalid(const tarvel_crypto::Hash& tx) { invalid_txs_.insert(tx); }
  // The hashes of the stored pool.
  const tarvel::PooledHashes& pool_keys() const { return pool_keys_; }
  // Transactions in the stored pool.
  std::uint64_t pool_len() const { return pool_keys_.size(); }
  // Transactions in the stored pool and the cache.
  std::uint64_t len() const { return pool_keys_.size() + tx_cache_.entries.size(); }
  // Transactions from peers dropped because the pool was full.
  std::uint64_t dropped_transactions() const { return dropped_transactions_; }

 private:
  FlushPoolStrategy strategy_;
  std::shared_ptr<tarvel::PoolAdmission> admission_;
  tarvel::InMemoryTxCache tx_cache_;
  tarvel::TxCheckCache tx_check_cache_;
  std::unordered_set<tarvel_crypto::Hash> invalid_txs_;
  tarvel::PooledHashes pool_keys_;
  std::uint64_t dropped_transactions_ = 0;
  // `dropped_transactions_` when a commit last reported drops.
  std::uint64_t dropped_reported_ = 0;
};

}  // namespace tarvel_node
